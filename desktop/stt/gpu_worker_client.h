#pragma once
// The desktop side of the GPU worker: finding and starting tolvane-asr-gpu, the two pipe threads
// that carry its frames, the handshake, the transcribe and prewarm exchanges, and stopping it.
// Every wait on the worker has a bound on the injectable clock, so a hung driver costs a
// dictation at most one time-out and never the program.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr-core/local_asr_config.h"
#include "asr-core/local_asr_output.h"
#include "core/paths/file_owner.h"
#include "gpu-worker/messages.h"
#include "support/base/result.h"
#include "support/process/child.h"
#include "support/runtime/channel.h"
#include "support/time/clock.h"

namespace hesk::stt {

inline constexpr std::string_view kWorkerExecutableName = "tolvane-asr-gpu";
// Folders searched from this program's folder upwards (this program's folder is the first).
inline constexpr std::size_t kWorkerSearchFolders = 8;
inline constexpr std::chrono::seconds kWorkerHandshakeTimeout{20};
inline constexpr std::chrono::seconds kWorkerPrewarmTimeout{20};
inline constexpr std::chrono::seconds kWorkerReplyTimeout{45};
// After the kill a process ends at once unless it is stuck inside the kernel (a driver call);
// such a process is left to the reaper rather than holding the worker slot without limit.
inline constexpr std::chrono::seconds kWorkerStopWait{5};

// What starting a worker needs from the program.
struct WorkerClientContext {
  std::shared_ptr<support::Clock> clock = support::real_clock();
  std::function<support::Result<std::filesystem::path>()> current_exe;
  hesk::core::FileOwner owner = hesk::core::current_owner();
  // Extra environment for the worker; tests choose a fake worker's behaviour with it.
  std::vector<std::pair<std::string, std::string>> worker_env;
};

// Every place looked at, in order: {exe folder}/tolvane-asr-gpu, then for the exe folder and
// each folder above it (at most 8 in all) its debug/ and release/ copies and its own.
std::vector<std::filesystem::path> worker_candidates(const std::filesystem::path& exe_path);

// The first candidate that exists and may be run: the same ownership and permission checks as
// the backend executable, since both run with the user's rights. Passed-over candidates are
// logged with the reason.
support::Result<std::filesystem::path> find_worker_executable(const std::filesystem::path& exe_path,
                                                              const hesk::core::FileOwner& owner);

// How an exchange with a worker went wrong: the request failed (the worker stays), or the
// worker is to be treated as dead.
struct WorkerFailure {
  enum class Kind { Request, Death };
  Kind kind = Kind::Death;
  std::string text;
};

// One running worker. Dropping it stops the worker.
class WorkerHandle {
 public:
  WorkerHandle(WorkerHandle&& other) noexcept;
  WorkerHandle& operator=(WorkerHandle&& other) noexcept;
  ~WorkerHandle();

  const gpu_worker::DeviceInfo& device() const { return device_; }
  int pid() const { return child_ ? child_->pid() : -1; }

  std::expected<asr_core::LocalAsrOutput, WorkerFailure> transcribe(std::span<const float> pcm,
                                                                    const asr_core::DictationLocalAsrConfig& config);
  // Logs the outcome only; a missing acknowledgement is never a death.
  void prewarm(const asr_core::DictationLocalAsrConfig& config);
  // Shutdown, then the kill at once, then a bounded wait (a warning when it runs out).
  void stop();

 private:
  friend support::Result<WorkerHandle> spawn_gpu_worker(const WorkerClientContext& context);
  WorkerHandle() = default;

  std::shared_ptr<support::Clock> clock_;
  std::optional<support::process::Child> child_;
  support::Sender<gpu_worker::ToWorker> requests_;
  support::Receiver<gpu_worker::FromWorker> replies_;
  gpu_worker::DeviceInfo device_;
  std::uint64_t next_id_ = 1;
  bool has_channels_ = false;
};

// Locates, starts and handshakes a worker (at most 20 s for the handshake).
support::Result<WorkerHandle> spawn_gpu_worker(const WorkerClientContext& context);

}  // namespace hesk::stt
