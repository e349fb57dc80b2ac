/*
 * Ties the bridge to the listeners, handlers and link schemes kept in memory. Calls and events
 * from pages come in through callbacks handed over when the bridge starts, and events from the
 * core go out through the emit functions. One mutex guards the listeners, handlers and schemes,
 * but not the bridge pointer, so start_bridge() must have succeeded before anything is emitted.
 * Delivery works on copies taken under that mutex, which leaves a handler free to call back into
 * the hub.
 */
#include "desktop/bridge/hub/shell_hub.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "desktop/bridge/hub/stored_origin.h"
#include "desktop/shell/logging/panic_guard.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::bridge {
namespace {

constexpr std::string_view kLogTarget = "hesk_desktop::bridge";

}  // namespace

// Members are destroyed in reverse order, so `bridge_`, declared first, would outlive the mutex
// and the handlers its callbacks use. Stopping it here comes before any of them goes.
ShellHub::~ShellHub() { stop_bridge(); }

support::Result<void> ShellHub::start_bridge(HubOptions options, std::shared_ptr<support::MainThread> loop,
                                             platform::Shell& shell) {
  Bridge::Options bridge_options;
  bridge_options.table = std::move(options.table);
  bridge_options.local_files = std::move(options.local_files);
  bridge_options.capabilities = std::move(options.capabilities);
  bridge_options.port = options.port;
  bridge_options.mark_previews = options.mark_previews;
  bridge_options.clock = std::move(options.clock);
  bridge_options.main_thread = std::move(loop);
  // The bridge is stopped before the hub goes, so its handlers may hold the hub by plain pointer.
  bridge_options.invoke = [this](platform::CommandInvocation call) {
    // The copy lets a handler replace itself or add listeners without locking the mutex twice.
    // With no handler set the result is false, the same as a handler that does not take the call.
    platform::CommandHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = command_handler_;
    }
    return handler && handler(std::move(call));
  };
  bridge_options.operations = shell_operations(shell, std::move(options.identity));
  // A page's event reaches the core's listeners with the sender attached, which tells it apart
  // from one the core emitted itself.
  bridge_options.page_events = [this](const PageEvent& event) {
    publish(event.event, event.payload, platform::EventSource{event.sender});
  };
  if (!options.origin_file) {
    TRY_ASSIGN(bridge_, Bridge::start(std::move(bridge_options)));
    return support::ok();
  }
  bool fresh = false;
  StoredOrigin stored = load_origin(*options.origin_file, &fresh);
  // Without `named_host` the stored name is still loaded and saved again, but the bridge is not
  // told of it.
  if (options.named_host) bridge_options.host_name = stored.host_name;
  // A port asked for outright wins over the stored one. With `port` 0 and 41000 stored, 41000 is
  // tried; with `port` 8080, 8080 is used and later replaces 41000 in the file.
  const bool reuse = options.port == 0 && stored.port != 0;
  if (reuse) bridge_options.port = stored.port;
  // Starting consumes the options, so a second attempt needs its own copy. It is taken after the
  // host name is set, so that both attempts use the same name.
  Bridge::Options again = bridge_options;
  auto started = Bridge::start(std::move(bridge_options));
  // A second attempt is made just for a reused port. When a port asked for outright fails, the
  // error goes back to the caller.
  if (!started && reuse) {
    support::log::info(kLogTarget, fmt::format("[bridge] the windows' last port {} is taken, so they open at a new "
                                               "address and start without what their pages stored",
                                               stored.port));
    again.port = 0;
    started = Bridge::start(std::move(again));
  }
  TRY_ASSIGN(bridge_, std::move(started));
  // The file is written when the host name is new or the port changed, so a run that got its old
  // port back leaves it alone. A failed write is logged and no more, since the bridge already runs
  // and the loss shows at the next start.
  if (fresh || stored.port != bridge_->port()) {
    stored.port = bridge_->port();
    if (auto saved = save_origin(*options.origin_file, stored); !saved) support::log::warn(kLogTarget, saved.error());
  }
  return support::ok();
}

void ShellHub::stop_bridge() {
  // The object is kept after stopping, so bridge() and the emit functions still have something to
  // refer to.
  if (bridge_) bridge_->stop();
}

support::Result<void> ShellHub::emit(std::string_view event, const support::json::Value& payload) {
  // The name is checked first, so a bad one reaches neither the windows nor the listeners.
  TRY(platform::check_event_name(event));
  bridge_->emit(event, payload);
  publish(event, payload, platform::EventSource{});
  return support::ok();
}

support::Result<void> ShellHub::emit_to(std::string_view label, std::string_view event, support::json::Value payload) {
  TRY(platform::check_event_name(event));
  // Unlike emit(), this does not publish to the core's listeners.
  bridge_->emit_to(label, event, std::move(payload));
  return support::ok();
}

platform::ListenerId ShellHub::listen(std::string_view event, platform::EventHandler handler) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not given out again, so an old id cannot remove a later listener.
  // The same handler added twice gets two ids and runs twice.
  platform::ListenerId id = next_listener_id_++;
  listeners_.push_back(Listener{id, std::string(event), std::move(handler)});
  return id;
}

bool ShellHub::unlisten(platform::ListenerId id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.id == id; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void ShellHub::publish(std::string_view event, const support::json::Value& payload,
                       const platform::EventSource& source) {
  // Listeners added or removed during delivery change the next event, not this one. A handler may
  // therefore still run shortly after unlisten() has returned true for it.
  std::vector<platform::EventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const Listener& l : listeners_) {
      if (l.event == event) handlers.push_back(l.handler);
    }
  }
  std::string label = "listener " + std::string(event);
  for (auto& handler : handlers) shell::run_guarded_callback(label, [&] { handler(payload, source); });
}

void ShellHub::set_command_handler(platform::CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void ShellHub::add_run_handler(platform::RunEventHandler handler) {
  std::lock_guard lock(mutex_);
  run_handlers_.push_back(std::move(handler));
}

void ShellHub::deliver_run_event(platform::RunEvent& event) {
  std::vector<platform::RunEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = run_handlers_;
  }
  // The handlers run in the order they were added and share one event object, so a change made by
  // one is seen by the next and by the caller.
  for (auto& handler : handlers) shell::run_guarded_callback("run_event", [&] { handler(event); });
}

bool ShellHub::deliver_exit_request(std::optional<int> code) {
  platform::RunEvent requested = platform::RunEvent::exit_requested(code);
  deliver_run_event(requested);
  // This is read after the handlers have run, so one that prevents the exit does not keep the
  // others from hearing of the request.
  if (requested.exit_prevented()) {
    support::log::debug("hesk_desktop::shell", "[shell] exit request prevented; the loop goes on");
    return false;
  }
  platform::RunEvent exit = platform::RunEvent::exit();
  deliver_run_event(exit);
  return true;
}

support::Result<void> ShellHub::add_scheme(const std::string& scheme) {
  if (scheme.empty()) return std::unexpected(std::string("a link scheme cannot be empty"));
  std::lock_guard lock(mutex_);
  // Lower-casing before the search makes "Demo" and "demo" one entry, and links_in() relies on the
  // stored form being lower case.
  std::string lowered = support::to_ascii_lower(scheme);
  if (std::find(schemes_.begin(), schemes_.end(), lowered) == schemes_.end()) schemes_.push_back(lowered);
  return support::ok();
}

std::vector<std::string> ShellHub::schemes() const {
  std::lock_guard lock(mutex_);
  return schemes_;
}

std::vector<std::string> ShellHub::links_in(const std::vector<std::string>& arguments) const {
  std::vector<std::string> links;
  std::lock_guard lock(mutex_);
  for (const std::string& argument : arguments) {
    std::string lowered = support::to_ascii_lower(argument);
    for (const std::string& scheme : schemes_) {
      if (lowered.starts_with(scheme + ":")) {
        links.push_back(argument);
        break;
      }
    }
  }
  return links;
}

void ShellHub::on_open_url(platform::OpenUrlHandler handler) {
  std::lock_guard lock(mutex_);
  open_url_handlers_.push_back(std::move(handler));
}

void ShellHub::open_links_in(const std::vector<std::string>& arguments) {
  // links_in() takes the mutex itself, so it has to return before the lock below is taken.
  auto links = links_in(arguments);
  if (links.empty()) return;
  std::vector<platform::OpenUrlHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = open_url_handlers_;
  }
  for (auto& handler : handlers) shell::run_guarded_callback("deep_link.open_url", [&] { handler(links); });
  // The open-url handlers have run by now; the event follows with all links in one array.
  support::json::Array urls;
  for (const std::string& link : links) urls.emplace_back(link);
  (void)emit(kDeepLinkEvent, support::json::Value(std::move(urls)));
}

}  // namespace hesk::bridge
