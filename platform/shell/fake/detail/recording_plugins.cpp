/*
 * Implements the fake's plugins on top of one shared ShellCore, which holds the log, the scripted
 * answers and the registered handlers. An operation that can fail takes the core's mutex, asks
 * begin_locked for a failure and touches the state only if there is none. Handlers and progress
 * callbacks are called after the mutex is released, so they may call back into the fake. Schemes
 * must be registered before handle_arguments can recognise their links.
 */
#include "platform/shell/fake/detail/recording_plugins.h"

#include <numeric>
#include <utility>

#include "support/base/text.h"

namespace hesk::platform::fake::detail {
namespace {

// The log targets, one for each plugin. Expected log entries depend on this exact spelling.
const std::string kAutostart = "autostart";
const std::string kSingleInstance = "single-instance";
const std::string kDeepLink = "deep-link";
const std::string kNotification = "notification";
const std::string kUpdater = "updater";
const std::string kProcess = "process";

// Quoting each item keeps an argument that contains a comma or a space distinguishable from two
// arguments. No items give "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += support::debug_quote(items[i]);
  }
  return out + "]";
}

// A link of `scheme` starts with the scheme and a colon; schemes compare without case.
bool is_link_of(std::string_view argument, std::string_view scheme) {
  // The size test comes first because it keeps the index in range. For the scheme "abc", "ABC:x"
  // is a link, while "abc" and "abcd:x" are not.
  return argument.size() > scheme.size() && argument[scheme.size()] == ':' &&
         support::eq_ignore_ascii_case(argument.substr(0, scheme.size()), scheme);
}

}  // namespace

// Shared by enable() and disable(), which differ only in the logged operation and the stored
// value. A failure leaves the stored value as it was.
support::Result<void> RecordingAutostart::set(const char* operation, bool enabled) {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kAutostart, operation)) return std::unexpected(*failure);
  core_->autostart_enabled = enabled;
  return support::ok();
}

support::Result<void> RecordingAutostart::enable() { return set("enable", true); }

support::Result<void> RecordingAutostart::disable() { return set("disable", false); }

support::Result<bool> RecordingAutostart::is_enabled() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kAutostart, "is_enabled")) return std::unexpected(*failure);
  return core_->autostart_enabled;
}

void RecordingSingleInstance::on_second_instance(SecondInstanceHandler handler) {
  std::lock_guard lock(core_->mutex);
  // The interface returns nothing here, so the call is only recorded and has no way to report a
  // failure.
  core_->record_locked(kSingleInstance, "on_second_instance");
  core_->second_instance_handlers.push_back(std::move(handler));
}

void RecordingSingleInstance::launch(const std::vector<std::string>& arguments, const std::string& working_folder) {
  std::vector<SecondInstanceHandler> handlers;
  {
    std::lock_guard lock(core_->mutex);
    // Works on a copy, so a handler that registers another one neither blocks on the mutex nor
    // disturbs the loop. The new handler is first called at the next launch.
    handlers = core_->second_instance_handlers;
  }
  for (auto& handler : handlers) handler(arguments, working_folder);
}

support::Result<void> RecordingDeepLink::register_scheme(const std::string& scheme) {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kDeepLink, "register", scheme)) return std::unexpected(*failure);
  core_->schemes.push_back(scheme);
  return support::ok();
}

support::Result<std::optional<std::vector<std::string>>> RecordingDeepLink::current() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kDeepLink, "current")) return std::unexpected(*failure);
  return core_->start_links;
}

void RecordingDeepLink::handle_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  {
    std::lock_guard lock(core_->mutex);
    core_->record_locked(kDeepLink, "handle_arguments", quoted_list(arguments));
    for (const std::string& argument : arguments) {
      for (const std::string& scheme : core_->schemes) {
        if (is_link_of(argument, scheme)) {
          links.push_back(argument);
          // Stops at the first matching scheme, so an argument is passed on once even if its
          // scheme was registered twice.
          break;
        }
      }
    }
  }
  // Arguments without a link open nothing, though the call is still in the log. All links of one
  // call go out together, in argument order.
  if (!links.empty()) core_->open_urls(links);
}

void RecordingDeepLink::on_open_url(OpenUrlHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->record_locked(kDeepLink, "on_open_url");
  core_->open_url_handlers.push_back(std::move(handler));
}

support::Result<NotificationPermission> RecordingNotifications::permission() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kNotification, "permission")) return std::unexpected(*failure);
  return core_->permission;
}

support::Result<NotificationPermission> RecordingNotifications::request_permission() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kNotification, "request_permission")) {
    return std::unexpected(*failure);
  }
  // Only an undecided permission changes. Once it is granted or denied, asking again returns the
  // same answer, and a failed request leaves it undecided.
  if (core_->permission == NotificationPermission::prompt) core_->permission = core_->permission_after_request;
  return core_->permission;
}

support::Result<void> RecordingNotifications::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(core_->mutex);
  std::string detail = support::debug_quote(title) + " " + support::debug_quote(body);
  if (auto failure = core_->begin_locked(kNotification, "notify", detail)) return std::unexpected(*failure);
  return support::ok();
}

support::Result<std::optional<Update>> RecordingUpdater::check() {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kUpdater, "check")) return std::unexpected(*failure);
  // An empty optional is a successful check that found no update, which is different from an
  // error.
  return core_->offered_update;
}

support::Result<DownloadedUpdate> RecordingUpdater::download(const Update& update,
                                                             DownloadProgressHandler on_progress) {
  // The script is copied under the lock, so progress can be reported without holding it.
  std::vector<std::size_t> chunks;
  std::optional<std::uint64_t> length;
  {
    std::lock_guard lock(core_->mutex);
    if (auto failure = core_->begin_locked(kUpdater, "download", update.version)) {
      return std::unexpected(*failure);
    }
    chunks = core_->download_chunks;
    length = core_->download_length;
  }
  if (on_progress) {
    // Only the started event carries the length, and only chunk events carry a size. The length is
    // scripted separately and need not equal the sum of the chunks.
    on_progress(DownloadProgress{DownloadProgress::Kind::started, length, 0});
    for (std::size_t chunk : chunks) on_progress(DownloadProgress{DownloadProgress::Kind::chunk, std::nullopt, chunk});
    on_progress(DownloadProgress{DownloadProgress::Kind::finished, std::nullopt, 0});
  }
  // The result is as long as the chunks together: chunks of 3 and 4 report two steps and give 7
  // zero bytes. Without a progress handler the result is the same.
  std::size_t total = std::accumulate(chunks.begin(), chunks.end(), std::size_t{0});
  return DownloadedUpdate{update.version, std::vector<std::uint8_t>(total, 0)};
}

support::Result<void> RecordingUpdater::install(const DownloadedUpdate& update) {
  std::lock_guard lock(core_->mutex);
  if (auto failure = core_->begin_locked(kUpdater, "install", update.version)) return std::unexpected(*failure);
  // Keeps the version, which download() copied from the update into its result.
  core_->installed_update = update.version;
  return support::ok();
}

support::Result<void> RecordingProcess::restart() {
  {
    std::lock_guard lock(core_->mutex);
    if (auto failure = core_->begin_locked(kProcess, "restart")) return std::unexpected(*failure);
    // Set before the exit request, so code that runs during the exit can already tell a restart
    // from a plain exit. A failure returns earlier and requests no exit.
    core_->restart_requested = true;
  }
  core_->request_exit(0);
  return support::ok();
}

void RecordingProcess::exit(int code) {
  {
    std::lock_guard lock(core_->mutex);
    // The code is logged as decimal text, and the exit is requested after the block has released
    // the mutex.
    core_->record_locked(kProcess, "exit", std::to_string(code));
  }
  core_->request_exit(code);
}

}  // namespace hesk::platform::fake::detail
