#include "desktop/shell/events/frontend_listeners.h"

#include "desktop/shell/logging/log_targets.h"

#include <string>

#include "desktop/shell/meeting/meeting_seam.h"
#include "desktop/shell/state/enterprise_token.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// The payload is a JSON array of links; anything else is ignored.
void on_deep_link_open(const AppHandle& app, const support::json::Value& payload) {
  const support::json::Array* links = payload.get_array();
  if (!links) return;
  std::vector<std::string> texts;
  for (const support::json::Value& link : *links) {
    const std::string* text = link.get_string();
    if (!text) return;
    texts.push_back(*text);
  }
  handle_auth_callback_urls(app, texts);
}

void on_frontend_ready(const AppHandle& app) {
  support::log::debug(kStatusBarLog, "[status-bar] frontend-ready received — resyncing state");
  emit_status_bar_resync(app, "frontend-ready");
}

// Stopping a meeting waits on capture and files; it must not hold the event thread.
void on_meeting_request_stop(const AppHandle& app) {
  (void)app.blocking_pool().execute([app] {
    if (auto meetings = app.try_state<MeetingProcessing>()) meetings->handle_meeting_request_stop();
  });
}

// The listeners live as long as the shell, which must not keep the application alive.
template <class Body>
platform::EventHandler holding_app_weakly(const AppHandle& app, Body body) {
  return [weak = WeakAppHandle(app), body](const support::json::Value& payload, const platform::EventSource&) {
    if (auto held = weak.lock()) body(*held, payload);
  };
}

}  // namespace

platform::ListenerId register_deep_link_listener(const AppHandle& app) {
  return app.shell().listen("deep-link://new-url", holding_app_weakly(app, on_deep_link_open));
}

std::vector<platform::ListenerId> register_frontend_listeners(const AppHandle& app) {
  platform::Shell& shell = app.shell();
  return {
      shell.listen(
          "frontend-ready",
          holding_app_weakly(app, [](const AppHandle& held, const support::json::Value&) { on_frontend_ready(held); })),
      shell.listen("meeting/request-stop",
                   holding_app_weakly(
                       app, [](const AppHandle& held, const support::json::Value&) { on_meeting_request_stop(held); })),
  };
}

}  // namespace hesk::shell
