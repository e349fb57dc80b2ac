#include "desktop/shell/frontend_listeners.h"

#include <string>

#include "desktop/shell/enterprise_token.h"
#include "desktop/shell/meeting_seam.h"
#include "desktop/shell/status_bar_window.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

constexpr std::string_view kLogTarget = "hesk_desktop::status_bar";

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
  support::log::debug(kLogTarget, "[status-bar] frontend-ready received — resyncing state");
  emit_status_bar_resync(app, "frontend-ready");
}

// Stopping a meeting waits on capture and files; it must not hold the event thread.
void on_meeting_request_stop(const AppHandle& app) {
  (void)app.blocking_pool().execute([app] {
    if (auto meetings = app.try_state<MeetingProcessing>()) meetings->handle_meeting_request_stop();
  });
}

}  // namespace

std::vector<platform::ListenerId> register_frontend_listeners(const AppHandle& app) {
  // The listeners live as long as the shell, which must not keep the application alive.
  const WeakAppHandle weak(app);
  auto with_app = [weak](auto body) {
    return [weak, body](const support::json::Value& payload, const platform::EventSource&) {
      if (auto app = weak.lock()) body(*app, payload);
    };
  };
  platform::Shell& shell = app.shell();
  return {
      shell.listen("deep-link://new-url", with_app(on_deep_link_open)),
      shell.listen("frontend-ready",
                   with_app([](const AppHandle& app, const support::json::Value&) { on_frontend_ready(app); })),
      shell.listen("meeting/request-stop",
                   with_app([](const AppHandle& app, const support::json::Value&) { on_meeting_request_stop(app); })),
  };
}

}  // namespace hesk::shell
