/*
 * Passes requests from calling threads to one thread that owns the automation client, and brings
 * the replies back under a time limit. The public calls wrap their arguments in a request,
 * uia_request queues it with a one-shot reply channel, and run answers the jobs in turn. Queue and
 * thread are created together by the first request, under start_mutex_. A missing reply, one of
 * another kind and an empty one look the same to callers of the wrappers.
 */
#include "paster/uia_worker.h"

#include <algorithm>
#include <utility>

#include "paster/uia_handlers.h"

namespace hesk::paster {

UiaWorker::UiaWorker(std::shared_ptr<platform::AccessibilityBackend> backend, std::shared_ptr<support::Clock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

UiaWorker::~UiaWorker() {
  {
    std::lock_guard lock(start_mutex_);
    // The queue must be closed before the join, because run leaves its loop only when recv gives
    // nothing.
    if (sender_) sender_->close();
    sender_.reset();
  }
  // There is no thread to join when no request was ever made.
  if (thread_.joinable()) (void)thread_.join();
}

// Returns a copy of the sender, so a caller waiting for room in the queue does not hold
// start_mutex_ and block the others.
support::Sender<UiaWorker::Job> UiaWorker::started_sender() {
  std::lock_guard lock(start_mutex_);
  if (!sender_) {
    auto channel = support::bounded_channel<Job>(kQueueCapacity, clock_);
    // The thread owns the receiving end: when it ends for any reason the queue closes, and every
    // later request is turned away at once instead of waiting out its limit.
    thread_ = support::spawn_thread("uia-worker", [backend = backend_, jobs = std::move(channel.receiver)]() mutable {
      run(*backend, std::move(jobs));
    });
    sender_ = std::move(channel.sender);
  }
  return *sender_;
}

void UiaWorker::run(platform::AccessibilityBackend& backend, support::Receiver<Job> queued) {
  support::Receiver<Job> jobs = std::move(queued);
  // Connecting happens here because a client belongs to the thread that made it. It is tried once:
  // after a null result, every job on this thread gets the unavailable reply.
  std::unique_ptr<platform::AutomationClient> client = backend.connect();
  for (;;) {
    auto job = jobs.recv();
    if (!job) break;
    UiaReply reply = client ? handle_uia_request(*client, job->request) : unavailable_reply(job->request);
    // A caller that stopped waiting has dropped its end; the reply just goes nowhere.
    (void)job->reply.send(std::move(reply));
  }
}

std::optional<UiaReply> UiaWorker::uia_request(UiaRequest request, std::chrono::milliseconds limit) {
  // One deadline covers both waits: with a limit of 80 ms, 30 ms spent waiting for room leave 50
  // ms for the reply. A negative limit becomes 0, and 5000 ms becomes 999 ms.
  const support::SteadyTime deadline = clock_->now() + std::clamp(limit, std::chrono::milliseconds(0), kMaxLimit);
  auto reply = support::oneshot<UiaReply>(clock_);
  auto sender = started_sender();
  if (!sender.send_until(Job{std::move(request), std::move(reply.sender)}, deadline)) return std::nullopt;
  auto answer = reply.receiver.recv_until(deadline);
  // Giving up does not withdraw a job already queued; run still carries it out when its turn
  // comes.
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

namespace {
std::optional<std::string> text_of(std::optional<UiaReply> reply) {
  if (!reply) return std::nullopt;
  if (auto* text = std::get_if<Text>(&*reply)) return std::move(text->text);
  return std::nullopt;
}
}  // namespace

std::optional<std::string> UiaWorker::uia_read_focused(bool fast, std::optional<std::uint32_t> expected_pid,
                                                       std::chrono::milliseconds limit) {
  return text_of(uia_request(ReadFocused{fast, expected_pid}, limit));
}

std::optional<std::string> UiaWorker::uia_read_selection(std::chrono::milliseconds limit) {
  return text_of(uia_request(ReadSelection{}, limit));
}

std::optional<std::string> UiaWorker::read_focused_value_fast(std::optional<std::uint32_t> expected_pid) {
  return uia_read_focused(true, expected_pid, kFastReadLimit);
}

std::optional<std::string> UiaWorker::read_focused_value_first(std::optional<std::uint32_t> expected_pid) {
  return uia_read_focused(false, expected_pid, kThoroughReadLimit);
}

std::optional<FocusName> UiaWorker::describe_focus(std::chrono::milliseconds limit) {
  auto reply = uia_request(DescribeFocus{}, limit);
  if (!reply) return std::nullopt;
  if (auto* info = std::get_if<FocusInfo>(&*reply)) return std::move(info->focus);
  return std::nullopt;
}

bool UiaWorker::select_text(std::string text, std::chrono::milliseconds limit) {
  auto reply = uia_request(SelectText{std::move(text)}, limit);
  if (!reply) return false;
  if (auto* selected = std::get_if<Selected>(&*reply)) return selected->selected;
  return false;
}

std::optional<std::uint32_t> UiaWorker::foreground_process_id() {
  auto pid = backend_->foreground_process_id();
  // Process id 0 is reported as no foreground process.
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

}  // namespace hesk::paster
