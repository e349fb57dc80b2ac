#pragma once
// The accessibility worker: one thread, "uia-worker", makes every call into the accessibility
// service, one request at a time in queue order. Callers on any thread wait for their answer at
// most their own time limit, so a slow or hung target application never holds a caller longer.
//
// The program keeps one worker for its whole life; the thread starts with the first request.
// Destroying a worker closes its queue and waits for the thread to finish the request at hand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "paster/focused_value_reader.h"
#include "paster/uia_messages.h"
#include "platform/accessibility/accessibility.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/runtime/oneshot.h"
#include "support/time/clock.h"

namespace hesk::paster {

// The time limits callers use.
inline constexpr std::chrono::milliseconds kPasteConfirmLimit{60};
inline constexpr std::chrono::milliseconds kFastReadLimit{80};
inline constexpr std::chrono::milliseconds kTraySelectionLimit{300};
inline constexpr std::chrono::milliseconds kThoroughReadLimit{450};
inline constexpr std::chrono::milliseconds kDiagnosticsLimit{500};
inline constexpr std::chrono::milliseconds kSelectTextLimit{700};

class UiaWorker final : public FocusedValueReader {
 public:
  static constexpr std::size_t kQueueCapacity = 8;
  // Limits are meant to stay under a second; a longer one is cut to this.
  static constexpr std::chrono::milliseconds kMaxLimit{999};

  UiaWorker(std::shared_ptr<platform::AccessibilityBackend> backend, std::shared_ptr<support::Clock> clock);
  ~UiaWorker() override;
  UiaWorker(const UiaWorker&) = delete;
  UiaWorker& operator=(const UiaWorker&) = delete;

  // Queues the request and waits for its reply until the limit, counted from this call (a wait
  // for room in a full queue counts against it too). No answer when the limit passes or the
  // worker thread has ended.
  std::optional<UiaReply> uia_request(UiaRequest request, std::chrono::milliseconds limit);

  std::optional<std::string> uia_read_focused(bool fast, std::optional<std::uint32_t> expected_pid,
                                              std::chrono::milliseconds limit) override;
  std::optional<std::string> uia_read_selection(std::chrono::milliseconds limit);
  // The focused element only, within 80 ms.
  std::optional<std::string> read_focused_value_fast(std::optional<std::uint32_t> expected_pid);
  // With the descendant search, within 450 ms.
  std::optional<std::string> read_focused_value_first(std::optional<std::uint32_t> expected_pid);
  std::optional<FocusName> describe_focus(std::chrono::milliseconds limit);
  bool select_text(std::string text, std::chrono::milliseconds limit = kSelectTextLimit);

  // The process that owns the foreground window; asked directly, not through the worker.
  std::optional<std::uint32_t> foreground_process_id();

 private:
  struct Job {
    UiaRequest request;
    support::OneshotSender<UiaReply> reply;
  };

  support::Sender<Job> started_sender();
  static void run(platform::AccessibilityBackend& backend, support::Receiver<Job> jobs);

  std::shared_ptr<platform::AccessibilityBackend> backend_;
  std::shared_ptr<support::Clock> clock_;
  std::mutex start_mutex_;
  std::optional<support::Sender<Job>> sender_;
  support::ThreadHandle thread_;
};

}  // namespace hesk::paster
