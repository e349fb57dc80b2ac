#pragma once
// What every shell on the loopback bridge keeps besides its windows: the bridge itself, wired to
// the core's listeners, the pages' command handler and the shell's built-in operations; the
// run-event handlers; and the link schemes with the handlers of links opened. The headless shell
// and the desktop shell hold one each, so both answer the pages and the core alike.
//
// Handlers are copied out under the hub's lock and called without it, each under a panic guard
// that names it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/bridge.h"
#include "desktop/bridge/shell_operations.h"
#include "desktop/config/asset_table.h"
#include "desktop/config/capabilities.h"
#include "desktop/config/local_asset_scope.h"
#include "platform/shell/shell.h"
#include "support/base/result.h"
#include "support/events/main_thread.h"
#include "support/time/clock.h"

namespace hesk::bridge {

struct HubOptions {
  config::AssetTable table;
  std::optional<config::LocalAssetScope> local_files;   // none: no local file is served
  std::optional<config::CapabilityTable> capabilities;  // none: the program's own table
  std::uint16_t port = 0;                               // 0: the system picks one
  std::shared_ptr<support::Clock> clock;                // none: the real clock
  ShellIdentity identity;                               // what app:name and app:version answer
  // Keeps the windows' host name and last port across runs (stored_origin.h): with `port` 0 the
  // last run's port is taken again when it is free. None: the bare loopback address.
  std::optional<std::filesystem::path> origin_file;
  bool mark_previews = false;  // see Bridge::Options
  // With `origin_file`: serve the windows on the stored host name (a browser's pages, whose
  // cookies must reach no other local server); false: on the bare address with the stored port
  // (native views, which hold their token without a cookie).
  bool named_host = true;
};

class ShellHub {
 public:
  ShellHub() = default;
  ~ShellHub();
  ShellHub(const ShellHub&) = delete;
  ShellHub& operator=(const ShellHub&) = delete;

  // Starts the bridge: calls run on `loop`, operations are answered from `shell`, which must
  // outlive the bridge (stop_bridge() before it goes).
  support::Result<void> start_bridge(HubOptions options, std::shared_ptr<support::MainThread> loop,
                                     platform::Shell& shell);
  Bridge& bridge() { return *bridge_; }
  // No call reaches the shell afterwards; idempotent.
  void stop_bridge();

  // --- the event bus ---
  // To every window and the core's listeners, on the calling thread.
  support::Result<void> emit(std::string_view event, const support::json::Value& payload);
  support::Result<void> emit_to(std::string_view label, std::string_view event, support::json::Value payload);
  platform::ListenerId listen(std::string_view event, platform::EventHandler handler);
  bool unlisten(platform::ListenerId id);
  // To the core's listeners of `event` only, on the calling thread.
  void publish(std::string_view event, const support::json::Value& payload, const platform::EventSource& source);

  // --- commands and run events ---
  void set_command_handler(platform::CommandHandler handler);
  void add_run_handler(platform::RunEventHandler handler);
  void deliver_run_event(platform::RunEvent& event);
  // ExitRequested carrying `code`, then Exit unless a handler prevented it. True when Exit was
  // delivered: the shell then ends its loop.
  bool deliver_exit_request(std::optional<int> code);

  // --- links ---
  // Adds `scheme`, lower-cased; fails on an empty one.
  support::Result<void> add_scheme(const std::string& scheme);
  std::vector<std::string> schemes() const;
  // The arguments that are links of an added scheme, in their order.
  std::vector<std::string> links_in(const std::vector<std::string>& arguments) const;
  void on_open_url(platform::OpenUrlHandler handler);
  // The links of `arguments` to the open-url handlers and as "deep-link://new-url" to every
  // window and listener; nothing when there are none.
  void open_links_in(const std::vector<std::string>& arguments);

 private:
  struct Listener {
    platform::ListenerId id = 0;
    std::string event;
    platform::EventHandler handler;
  };

  std::unique_ptr<Bridge> bridge_;
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  platform::ListenerId next_listener_id_ = 1;
  platform::CommandHandler command_handler_;
  std::vector<platform::RunEventHandler> run_handlers_;
  std::vector<std::string> schemes_;
  std::vector<platform::OpenUrlHandler> open_url_handlers_;
};

// The event every opening of links goes out as.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

}  // namespace hesk::bridge
