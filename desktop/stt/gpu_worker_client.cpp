/*
 * Runs the GPU worker as a child process and exchanges frames with it over its standard input and
 * output. spawn_gpu_worker finds the program, starts it, gives each pipe its own thread and waits
 * for the first reply, which has to be Ready before a handle is returned. After that, requests go
 * through a channel to the writer thread, and replies come back through another from the reader
 * thread. transcribe and prewarm take replies from the same queue without a lock, so calls on one
 * handle must not overlap.
 */
#include "desktop/stt/gpu_worker_client.h"

#include <fmt/format.h>

#include "desktop/backend_client/backend_search.h"
#include "gpu-worker/frames.h"
#include "gpu-worker/pipe_stream.h"
#include "support/base/spawn_thread.h"
#include "support/log/log.h"

namespace hesk::stt {
namespace {

constexpr std::string_view kWorkerTarget = "hesk_desktop::stt::gpu_worker";

// One line of text for a reply that arrives where it was not expected. A new reply type needs its
// own overload here, since std::visit must be able to call Debug with each alternative.
std::string reply_debug(const gpu_worker::FromWorker& reply) {
  struct Debug {
    std::string operator()(const gpu_worker::Ready& r) const {
      return fmt::format("Ready {{ device: {}, index: {} }}", r.device.name, r.device.index);
    }
    std::string operator()(const gpu_worker::NoGpu& r) const { return fmt::format("NoGpu {{ reason: {} }}", r.reason); }
    std::string operator()(const gpu_worker::Prewarmed& r) const {
      return fmt::format("Prewarmed {{ load_ms: {} }}", r.load_ms);
    }
    std::string operator()(const gpu_worker::Done& r) const { return fmt::format("Done {{ id: {} }}", r.id); }
    std::string operator()(const gpu_worker::Failed& r) const {
      return fmt::format("Failed {{ id: {}, error: {} }}", r.id, r.error.debug());
    }
  };
  return std::visit(Debug{}, reply);
}

// Ends when the request channel is closed or a frame cannot be written. Closing the receiver lets
// later sends fail, which transcribe reports as a death, and closing the pipe gives the worker the
// end of its input.
void run_worker_writer(support::Receiver<gpu_worker::ToWorker> requests,
                       std::shared_ptr<support::process::PipeWriter> pipe) {
  gpu_worker::PipeFrameSink sink(*pipe);
  for (;;) {
    auto request = requests.recv();
    if (!request) break;
    if (!gpu_worker::write_request_frame(sink, *request)) break;
  }
  requests.close();
  pipe->close();
}

// Ends when no further frame can be read or nobody takes the replies any more. Closing the sender
// wakes a caller waiting in recv_until, so a worker that exits is noticed without sitting out the
// 45 seconds.
void run_worker_reader(std::shared_ptr<support::process::PipeReader> pipe,
                       support::Sender<gpu_worker::FromWorker> replies) {
  gpu_worker::PipeFrameSource source(*pipe);
  for (;;) {
    auto reply = gpu_worker::read_reply_frame(source);
    if (!reply) break;
    if (!replies.send(std::move(*reply))) break;
  }
  replies.close();
}

}  // namespace

// At most 1 + 8 * 3 = 25 paths. For a program in /a/b the search visits /a/b, /a and /, which
// makes 1 + 3 * 3 = 10. The program's own folder is listed twice, the first time so that a worker
// beside the program wins over a debug or release copy.
std::vector<std::filesystem::path> worker_candidates(const std::filesystem::path& exe_path) {
  const std::filesystem::path name{std::string(kWorkerExecutableName)};
  std::filesystem::path folder = exe_path.parent_path();
  std::vector<std::filesystem::path> candidates{folder / name};
  for (std::size_t level = 0; level < kWorkerSearchFolders; ++level) {
    candidates.push_back(folder / "debug" / name);
    candidates.push_back(folder / "release" / name);
    candidates.push_back(folder / name);
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return candidates;
}

support::Result<std::filesystem::path> find_worker_executable(const std::filesystem::path& exe_path,
                                                              const hesk::core::FileOwner& owner) {
  for (const auto& candidate : worker_candidates(exe_path)) {
    std::error_code error;
    if (!std::filesystem::exists(candidate, error)) continue;
    if (auto reason = hesk::backend_client::untrusted_reason(candidate, owner)) {
      support::log::warn(kWorkerTarget, "[asr:worker] skipping untrusted worker executable",
                         {{"path", candidate.string()}, {"reason", *reason}});
      continue;
    }
    return candidate;
  }
  return std::unexpected(fmt::format("{} not found next to the app or in a target dir", kWorkerExecutableName));
}

support::Result<WorkerHandle> spawn_gpu_worker(const WorkerClientContext& context) {
  if (!context.current_exe) return std::unexpected(std::string("cannot get exe path: no executable path source"));
  auto exe = context.current_exe();
  if (!exe) return std::unexpected("cannot get exe path: " + exe.error());
  TRY_ASSIGN(std::filesystem::path program, find_worker_executable(*exe, context.owner));

  support::process::Command command(program.string());
  command.stdin_mode(support::process::Stdio::Piped)
      .stdout_mode(support::process::Stdio::Piped)
      .stderr_mode(support::process::Stdio::Inherit);
  for (const auto& [name, value] : context.worker_env) command.env(name, value);
  auto child = support::process::spawn(command, context.clock);
  if (!child)
    return std::unexpected(fmt::format("failed to spawn ASR GPU worker {}: {}", program.string(), child.error()));

  WorkerHandle handle;
  handle.clock_ = context.clock;
  auto stdin_pipe = child->take_stdin();
  auto stdout_pipe = child->take_stdout();
  // The handle takes the child before the pipes are checked, so that the early returns below
  // destroy a handle that stops the process. has_channels_ is still false there, and stop then
  // leaves the channels alone.
  handle.child_.emplace(std::move(*child));
  if (!stdin_pipe) return std::unexpected(std::string("worker stdin unavailable"));
  if (!stdout_pipe) return std::unexpected(std::string("worker stdout unavailable"));

  auto requests = support::unbounded_channel<gpu_worker::ToWorker>(context.clock);
  auto replies = support::unbounded_channel<gpu_worker::FromWorker>(context.clock);
  auto writer_pipe = std::make_shared<support::process::PipeWriter>(std::move(*stdin_pipe));
  auto reader_pipe = std::make_shared<support::process::PipeReader>(std::move(*stdout_pipe));
  // Each thread owns its channel end, shares its pipe and refers to nothing in the handle, which
  // can therefore be moved or destroyed while they run.
  support::spawn_thread("asr-worker-writer", [receiver = std::move(requests.receiver), writer_pipe]() mutable {
    run_worker_writer(std::move(receiver), writer_pipe);
  });
  support::spawn_thread("asr-worker-reader", [reader_pipe, sender = std::move(replies.sender)]() mutable {
    run_worker_reader(reader_pipe, std::move(sender));
  });
  handle.requests_ = std::move(requests.sender);
  handle.replies_ = std::move(replies.receiver);
  handle.has_channels_ = true;

  auto first = handle.replies_.recv_until(context.clock->now() + kWorkerHandshakeTimeout);
  if (!first) {
    if (first.error() == support::RecvError::Timeout) {
      handle.stop();
      return std::unexpected(std::string("worker handshake timed out (driver hang?)"));
    }
    handle.stop();
    return std::unexpected(std::string("worker exited before handshake"));
  }
  if (auto* ready = std::get_if<gpu_worker::Ready>(&*first)) {
    handle.device_ = ready->device;
    support::log::info(kWorkerTarget, "[asr:worker] GPU worker ready",
                       {{"name", ready->device.name},
                        {"index", std::to_string(ready->device.index)},
                        {"vram_mb", std::to_string(ready->device.vram_mb)},
                        {"discrete", ready->device.discrete ? "true" : "false"}});
    return handle;
  }
  if (auto* no_gpu = std::get_if<gpu_worker::NoGpu>(&*first)) {
    std::string reason = no_gpu->reason;
    handle.stop();
    return std::unexpected("no usable GPU: " + reason);
  }
  std::string other = reply_debug(*first);
  handle.stop();
  return std::unexpected("unexpected worker handshake: " + other);
}

// The exchange matters: moving from an optional leaves it engaged, and the old handle's destructor
// would then run stop on a moved-from child.
WorkerHandle::WorkerHandle(WorkerHandle&& other) noexcept
    : clock_(std::move(other.clock_)),
      child_(std::exchange(other.child_, std::nullopt)),
      requests_(std::move(other.requests_)),
      replies_(std::move(other.replies_)),
      device_(std::move(other.device_)),
      next_id_(other.next_id_),
      has_channels_(std::exchange(other.has_channels_, false)) {}

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& other) noexcept {
  if (this != &other) {
    // The worker held so far is stopped first, as overwriting child_ would lose the means to kill
    // it.
    stop();
    clock_ = std::move(other.clock_);
    child_ = std::exchange(other.child_, std::nullopt);
    requests_ = std::move(other.requests_);
    replies_ = std::move(other.replies_);
    device_ = std::move(other.device_);
    next_id_ = other.next_id_;
    has_channels_ = std::exchange(other.has_channels_, false);
  }
  return *this;
}

WorkerHandle::~WorkerHandle() { stop(); }

std::expected<asr_core::LocalAsrOutput, WorkerFailure> WorkerHandle::transcribe(
    std::span<const float> pcm, const asr_core::DictationLocalAsrConfig& config) {
  std::uint64_t id = next_id_++;
  // The samples are copied because the writer thread encodes them later, when the caller's buffer
  // may be gone.
  gpu_worker::Transcribe request{id, std::vector<float>(pcm.begin(), pcm.end()), config};
  if (!requests_.send(std::move(request))) {
    return std::unexpected(WorkerFailure{WorkerFailure::Kind::Death, "worker writer thread gone"});
  }
  // Loops until a reply carries this request's id. While waiting for id 3, a Done for id 2 is
  // dropped, and so is a Prewarmed that came after prewarm had stopped waiting.
  for (;;) {
    auto reply = replies_.recv_until(clock_->now() + kWorkerReplyTimeout);
    if (!reply) {
      if (reply.error() == support::RecvError::Timeout) {
        return std::unexpected(WorkerFailure{WorkerFailure::Kind::Death, "worker transcription timed out"});
      }
      return std::unexpected(WorkerFailure{WorkerFailure::Kind::Death, "worker exited mid-request"});
    }
    if (auto* done = std::get_if<gpu_worker::Done>(&*reply); done && done->id == id) return std::move(done->output);
    if (auto* failed = std::get_if<gpu_worker::Failed>(&*reply); failed && failed->id == id) {
      // Kind Request tells the slot to keep the worker, which did answer; the Death results make
      // it drop the worker.
      return std::unexpected(WorkerFailure{WorkerFailure::Kind::Request, failed->error.display()});
    }
    // An answer to a request given up on earlier, or a reply out of place: not ours.
  }
}

// The exchange is matched by no id, so the first reply to arrive is taken as the answer, whatever
// it is. No outcome reaches the caller, and a failed send is not even logged.
void WorkerHandle::prewarm(const asr_core::DictationLocalAsrConfig& config) {
  if (!requests_.send(gpu_worker::Prewarm{config})) return;
  auto reply = replies_.recv_until(clock_->now() + kWorkerPrewarmTimeout);
  if (!reply) {
    support::log::warn(kWorkerTarget, "[asr:worker] prewarm ack not received",
                       {{"error", reply.error() == support::RecvError::Timeout ? "timed out" : "worker gone"}});
    return;
  }
  if (auto* prewarmed = std::get_if<gpu_worker::Prewarmed>(&*reply)) {
    support::log::info(kWorkerTarget, "[asr:worker] GPU model warm", {{"load_ms", std::to_string(prewarmed->load_ms)}});
    return;
  }
  support::log::debug(kWorkerTarget, "[asr:worker] unexpected prewarm reply", {{"other", reply_debug(*reply)}});
}

void WorkerHandle::stop() {
  // An empty child_ marks a handle that was stopped or moved from, so a second call, such as the
  // destructor's, does nothing.
  if (!child_) return;
  if (has_channels_) (void)requests_.send(gpu_worker::Shutdown{});
  (void)child_->kill_tree();
  auto status = child_->wait_until(clock_->now() + kWorkerStopWait);
  if (!status) {
    support::log::warn(kWorkerTarget, "[asr:worker] worker did not exit after kill; leaving it to the reaper",
                       {{"pid", std::to_string(child_->pid())}, {"error", status.error().display()}});
  }
  child_.reset();
  if (has_channels_) {
    // The writer ends and closes the worker's input; the reader ends at its next reply or at the
    // end of the output. Neither is joined.
    requests_.close();
    replies_.close();
  }
  has_channels_ = false;
}

}  // namespace hesk::stt
