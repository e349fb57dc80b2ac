#pragma once
// The notch sidecar: an optional companion program, switched on by TOLVANE_NOTCH_SIDECAR=1, that
// shows the dictation state and vocabulary prompts in an overlay of its own in place of the
// status-bar pill. It runs as our child; we write it one JSON object per line on its standard
// input (state and forwarded events) and read its actions, one JSON object per line, from its
// standard output.
//
// Whatever it is, it gets every transcript: it is taken only from beside our own executable, and
// only when it passes the checks the backend program passes (a regular executable owned by the
// user or root that nobody else may change, in a folder nobody else may change).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/paths/file_owner.h"
#include "desktop/backend_client/retrain.h"
#include "desktop/shell/app_handle.h"
#include "platform/uri/uri_opener.h"
#include "support/base/env.h"
#include "support/base/spawn_thread.h"
#include "support/json/value.h"
#include "support/process/child.h"
#include "support/process/pipe.h"

namespace hesk::shell {

inline constexpr std::string_view kNotchSidecarSwitch = "TOLVANE_NOTCH_SIDECAR";
inline constexpr std::string_view kNotchExecutableName = "tolvane-notch";
inline constexpr std::size_t kSidecarReadBytes = 8 * 1024;
// An action line longer than this is dropped: nothing the sidecar sends comes near it.
inline constexpr std::size_t kMaxSidecarLineBytes = 64 * 1024;
// Writes run on the event thread: a sidecar that stops reading loses messages instead of
// freezing the windows.
inline constexpr std::chrono::milliseconds kSidecarWriteLimit{200};

// The shared link to the running sidecar: its standard input and the child. Kept alive by the
// forwarding listeners and a managed state until the program ends; the child is never waited for
// or stopped.
class NotchSidecarLink {
 public:
  NotchSidecarLink(support::process::PipeWriter input, std::optional<support::process::Child> child,
                   std::shared_ptr<support::Clock> clock);
  // One message as one line: compact JSON, keys in ascending byte order, then a line feed.
  // Failures (a closed pipe, a sidecar that does not read) drop the message silently.
  void write_line(const support::json::Value& message);

 private:
  std::mutex mutex_;
  support::process::PipeWriter input_;
  std::optional<support::process::Child> child_;
  std::shared_ptr<support::Clock> clock_;
};

// What the sidecar's actions need besides the application handle.
struct NotchActionServices {
  std::shared_ptr<platform::UriOpener> opener;  // "open_audio"
};

// The corrections of a "confirm_batch" message's "items": each object whose "original" and
// "corrected" are texts, with "context" and "tag" when they are texts; other elements skipped.
std::vector<backend_client::ConfirmBatchItem> collect_sidecar_vocab_items(const support::json::Array& elements);

// Acts on one line from the sidecar (its line feed removed).
void handle_sidecar_line(const AppHandle& app, const NotchActionServices& services, std::string_view line);

// Body of the "notch-reader" thread: lines from the sidecar's output until it ends, a read fails
// or a line is not UTF-8.
void run_notch_reader(const AppHandle& app, const NotchActionServices& services, support::process::PipeReader output);

// Registers the "app-state" listener and one per forwarded event, all writing to `link`.
void register_sidecar_forwarding(const AppHandle& app, const std::shared_ptr<NotchSidecarLink>& link);

struct NotchSidecarSetup {
  support::Env env = support::Env::process();
  std::optional<std::filesystem::path> exe_path;  // this program's executable; none: unknown
  core::FileOwner owner = core::current_owner();
  NotchActionServices services;
};

// Once at set-up: when switched on, finds, starts and wires the sidecar, suppresses the status-bar
// pill and returns the reader thread. Otherwise, or on any failure (logged), none: the pill stays.
std::optional<support::ThreadHandle> start_notch_sidecar(const AppHandle& app, const NotchSidecarSetup& setup);

}  // namespace hesk::shell
