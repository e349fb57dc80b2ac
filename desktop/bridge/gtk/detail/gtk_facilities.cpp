// The desktop shell's facilities: freedesktop notifications, the link-scheme desktop entry, and
// the process's exit and restart.

#include <libnotify/notify.h>

#include "desktop/bridge/gtk/log_targets.h"

#include <cctype>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "desktop/bridge/gtk/detail/shell_state.h"
#include "desktop/shell/xdg/xdg_autostart.h"
#include "support/base/text.h"
#include "support/log/log.h"
#include "support/process/child.h"
#include "support/process/command.h"

namespace hesk::gtk::detail {
namespace {

// xdg-mime only writes a small file; one that takes longer is stuck.
constexpr std::chrono::seconds kXdgMimeGuard{20};

// A scheme goes into a desktop entry and a MIME type: letters, digits, "+", "-", "." after a
// leading letter, as URI schemes are.
bool valid_scheme(std::string_view scheme) {
  // The cast matters: isalpha is undefined for negative values, which a plain char may hold for
  // non-ASCII bytes. "web+x" passes, "1web" and "" do not.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Claims link schemes for this program in two steps: a desktop entry that lists them, then
// xdg-mime to make that entry their default. Finding links in arguments and calling the open
// handler is left to the hub in the shared state.
class GtkDeepLink final : public platform::DeepLink {
 public:
  explicit GtkDeepLink(GtkShellState& state) : state_(state) {}

  support::Result<void> register_scheme(const std::string& scheme) override {
    // Checked before anything is stored, because the text goes unescaped into the entry's MimeType
    // list, where a ';' would begin another type.
    if (!valid_scheme(scheme)) return std::unexpected(fmt::format("\"{}\" is not a link scheme", scheme));
    // Added before the list is read below, as the entry is rewritten whole from the hub's schemes
    // and not appended to.
    TRY(state_.hub.add_scheme(scheme));
    std::vector<std::string> mime_types;
    for (const std::string& s : state_.hub.schemes()) mime_types.push_back("x-scheme-handler/" + s);
    // The entry is written first because xdg-mime is then given its file name.
    TRY(write_entry(mime_types));
    support::process::Command command("xdg-mime");
    // Every scheme the entry names points at it again: xdg-mime keeps one default per type.
    command.arg("default").arg(std::string(GtkShell::kLinkEntryName)).args(mime_types);
    // These variables are set for the child alone; this process's own environment stays as it is.
    for (const auto& [name, value] : state_.xdg_environment) command.env(name, value);
    command.stdin_mode(support::process::Stdio::Null)
        .stdout_mode(support::process::Stdio::Piped)
        .stderr_mode(support::process::Stdio::Piped);
    auto child = support::process::spawn(command);
    if (!child) return std::unexpected(fmt::format("could not start xdg-mime: {}", child.error()));
    // Blocks the calling thread until xdg-mime ends or the guard time has passed.
    auto output = child->output_until(support::SteadyTime(std::chrono::steady_clock::now() + kXdgMimeGuard));
    if (!output) return std::unexpected(std::string("xdg-mime did not finish"));
    // A non-zero exit is a failure too, and what the tool wrote to stderr becomes part of the
    // error. The scheme stays in the hub and the entry stays on disk.
    if (!output->status.success()) {
      return std::unexpected(fmt::format("xdg-mime could not claim the {} links: {}", scheme, output->stderr_bytes));
    }
    support::log::info(kGtkLog, fmt::format("[deep-link] {} links open this program", support::to_ascii_lower(scheme)));
    return support::ok();
  }

  support::Result<std::optional<std::vector<std::string>>> current() override {
    auto links = state_.hub.links_in(state_.arguments);
    // No link on the command line gives an empty optional, not an empty list.
    if (links.empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(links));
  }

  void handle_arguments(const std::vector<std::string>& arguments) override { state_.hub.open_links_in(arguments); }
  void on_open_url(platform::OpenUrlHandler handler) override { state_.hub.on_open_url(std::move(handler)); }

 private:
  support::Result<void> write_entry(const std::vector<std::string>& mime_types) {
    std::error_code error;
    // The error_code overload reports failure through `error` instead of throwing; a folder that
    // already exists is no error.
    std::filesystem::create_directories(state_.applications_folder, error);
    if (error) {
      return std::unexpected(
          fmt::format("could not make {}: {}", state_.applications_folder.string(), error.message()));
    }
    std::string types;
    // Each type ends with its own ';', the last one too: schemes a and b give
    // "x-scheme-handler/a;x-scheme-handler/b;".
    for (const std::string& t : mime_types) types += t + ";";
    std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
        state_.application_name, shell::exec_argument(state_.program.string()), types);
    std::filesystem::path file = state_.applications_folder / GtkShell::kLinkEntryName;
    // Written beside the target and then renamed over it. Both names are in one folder, so the
    // rename replaces the file in one step and a reader finds the old entry or the new one, never
    // half of one.
    std::filesystem::path partial = file;
    partial += ".partial";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << entry;
      // The insertion above only records a failure in the stream; flushing pushes the bytes out
      // and brings up errors such as a full disk. The block closes the file before it is renamed.
      if (!out.flush()) return std::unexpected(fmt::format("could not write {}", partial.string()));
    }
    std::filesystem::rename(partial, file, error);
    if (error) return std::unexpected(fmt::format("could not write {}: {}", file.string(), error.message()));
    return support::ok();
  }

  // Held by reference: the state must outlive this object.
  GtkShellState& state_;
};

// The desktop's notification server shows them; nothing here asks the user first.
class GtkNotifications final : public platform::Notifications {
 public:
  explicit GtkNotifications(GtkShellState& state) : state_(state) {}

  // There is no permission to look up, so both this and the request below answer granted without
  // contacting the desktop.
  support::Result<platform::NotificationPermission> permission() override {
    return platform::NotificationPermission::granted;
  }
  support::Result<platform::NotificationPermission> request_permission() override {
    return platform::NotificationPermission::granted;
  }
  support::Result<void> notify(const std::string& title, const std::string& body) override {
    // The work gets the state's address and its own copies of the texts, so it depends on neither
    // this object nor the caller's strings.
    GtkShellState* state = &state_;
    return state_.on_loop<void>("notification.notify", [state, title, body]() -> support::Result<void> {
      // libnotify is set up at the first notification. After a failure the flag stays false, so
      // the next notification tries again.
      if (!state->notifications_ready) {
        if (!notify_init(state->application_name.c_str())) {
          return std::unexpected(std::string("the desktop's notifications could not be reached"));
        }
        state->notifications_ready = true;
      }
      NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      GError* error = nullptr;
      // On failure libnotify fills in `error`, which the branch below reads and must free.
      bool shown = notify_notification_show(note, &error) != 0;
      // Drops only the local object; the notification on screen belongs to the server. It is done
      // before the check so that both outcomes release it.
      g_object_unref(note);
      if (!shown) {
        std::string text = fmt::format("the notification could not be shown: {}", error->message);
        g_error_free(error);
        return std::unexpected(text);
      }
      // Sizes only: a notification may quote what the user dictated.
      support::log::info(kGtkLog, fmt::format("[notification] shown: a title of {} bytes and a body of {} bytes",
                                              title.size(), body.size()));
      return support::ok();
    });
  }

 private:
  GtkShellState& state_;
};

// Restart is an ordinary exit with a flag set beforehand; nothing here starts the new process.
class GtkProcess final : public platform::Process {
 public:
  GtkProcess(GtkShellState& state, platform::Shell& shell) : state_(state), shell_(shell) {}
  support::Result<void> restart() override {
    {
      // The flag must be set before exit begins. The inner block releases the mutex first, so the
      // shell's exit does not run with it held.
      std::lock_guard lock(state_.mutex);
      state_.restart_requested = true;
    }
    shell_.exit(0);
    return support::ok();
  }
  void exit(int code) override { shell_.exit(code); }

 private:
  GtkShellState& state_;
  platform::Shell& shell_;
};

}  // namespace

// The objects made by these three functions keep plain references to the state, and the process
// one to the shell as well, so the caller must keep those alive longer.
std::unique_ptr<platform::DeepLink> make_deep_link(GtkShellState& state) {
  return std::make_unique<GtkDeepLink>(state);
}
std::unique_ptr<platform::Notifications> make_notifications(GtkShellState& state) {
  return std::make_unique<GtkNotifications>(state);
}
std::unique_ptr<platform::Process> make_process(GtkShellState& state, platform::Shell& shell) {
  return std::make_unique<GtkProcess>(state, shell);
}

}  // namespace hesk::gtk::detail
