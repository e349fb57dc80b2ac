#pragma once
// The loopback browser bridge: the shell's pages and their bridge to the core over HTTP on
// 127.0.0.1, for running without native windows (and for browser tests).
//
//   auto bridge = Bridge::start({.table = embedded_assets(), .main_thread = loop,
//                                .invoke = dispatcher, .operations = shell_operations,
//                                .page_events = core_listeners});
//   std::puts((*bridge)->window_address("main")->c_str());  // open this in a browser
//   (*bridge)->emit("app-state", snapshot);                 // to every window that listens
//
// A page opened at a printed address gets the bridge globals (frontend/contract/bridge.md says
// what they do and how the token reaches the page); the same page requested without the
// address's launch code or the session cookie it leaves runs in preview mode. Every call is
// tagged with the label of its window's token. Commands (`invoke`) and shell operations
// (`call`) run on the event-loop thread, one at a time; `call` is checked against the
// capability table first. The bridge's own operations (listen, unlisten, emit) and the event
// streams hold no worker and never wait on the event loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/config/asset_table.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/config/capabilities.h"
#include "desktop/config/local_asset_scope.h"
#include "platform/shell/command.h"
#include "support/base/result.h"
#include "support/events/app_events.h"
#include "support/events/main_thread.h"
#include "support/json/value.h"
#include "support/time/clock.h"

namespace hesk::bridge {

// An event a page sent with emit (`target` none) or emitTo (`target` a label).
struct PageEvent {
  std::string event;
  support::json::Value payload;
  std::optional<std::string> target;
  std::string sender;  // the label of the window that sent it
};

// The core's side of page events; runs on the event-loop thread, in the order the events came.
using PageEventSink = std::function<void(const PageEvent& event)>;

// A page's call as the core takes it (platform/shell/command.h): the command or operation name,
// the page's arguments as the JSON payload, the calling window's label (known by its token) and
// the resolver. Handlers run on the event-loop thread, one call at a time, and answer before
// returning or later from any thread; one that returns false leaves the call to the bridge,
// which rejects it with "Command <name> not found".
// The core's commands (a page's invoke):
using InvokeHandler = platform::CommandHandler;
// The shell's built-in operations (a page's call, after the capability check):
using ShellOperations = platform::CommandHandler;

// Event streams one window may hold open at once: a page holds one, a reload briefly two.
inline constexpr std::size_t kMaxStreamsPerWindow = 8;
// Launch codes a window may have outstanding; drawing another forgets the oldest.
inline constexpr std::size_t kMaxLaunchCodesPerWindow = 8;

class Bridge final : public support::AppEvents {
 public:
  struct Options {
    config::AssetTable table;
    std::optional<config::LocalAssetScope> local_files;   // none: no local file is served
    std::shared_ptr<support::MainThread> main_thread;     // where calls run; required
    InvokeHandler invoke;                                 // none: every command is not found
    ShellOperations operations;                           // none: every operation is not found
    PageEventSink page_events;                            // none: page events reach only windows
    std::optional<config::CapabilityTable> capabilities;  // none: the program's own table
    std::uint16_t port = 0;                               // 0: the system picks one
    std::shared_ptr<support::Clock> clock;                // none: the real clock
    // The name the windows are served on (config::bridge::new_host_name()); the bare address
    // then only redirects to it. kLoopbackHost: served on the bare address.
    std::string host_name = std::string(config::bridge::kLoopbackHost);
    // A page asked for without a session says that it is only a preview (a browser's pages; a
    // native view's pages hold their token without a session).
    bool mark_previews = false;
  };

  // Binds 127.0.0.1, draws this run's tokens and answers before it returns.
  static support::Result<std::unique_ptr<Bridge>> start(Options options);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // To every window's streams that listen to `event`. Any thread; never waits on a page.
  void emit(std::string_view event, support::json::Value payload) override;
  // To the streams of the window `label` only.
  void emit_to(std::string_view label, std::string_view event, support::json::Value payload);

  // The address that opens the window `label` with the bridge, holding a fresh one-use launch
  // code: "http://<host name>:<port>/index.html?view=statusbar&launch=<code>#statusbar".
  support::Result<std::string> window_address(std::string_view label);

  // The script a native web view runs at document start in the pages of the window `label`:
  // the window's meta global, then the bridge object. A view that installs it loads the plain
  // page address, so no launch code ever stands in an address; it must install it for this
  // origin only, since the script holds the window's token.
  support::Result<std::string> window_script(std::string_view label) const;

  std::uint16_t port() const;
  std::string origin() const;  // "http://<host name>:<port>"
  // Closes every stream and stops serving; idempotent. Calls still on the event loop answer
  // into closed connections.
  void stop();

  struct State;

 private:
  explicit Bridge(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace hesk::bridge
