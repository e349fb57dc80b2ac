#pragma once
// The web site a browser dictation went to: the host shown in the address bar of the window in
// front, read through the accessibility service, and the task that tells the backend about it.
// Nothing here can hold up or fail a dictation.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/shell/app_handle.h"
#include "platform/accessibility/accessibility.h"
#include "support/time/clock.h"

namespace hesk::dictation {

// The address bar of the Chromium-family browsers, as their accessibility tree names it.
inline constexpr std::string_view kAddressBarName = "Address and search bar";
// Levels below the window the address bar may sit at; deeper elements are page content.
inline constexpr int kAddressBarMaxDepth = 7;
// A window just brought forward may not have built its tree yet: it is searched again for this
// long, at this pace.
inline constexpr auto kAddressBarSearchTime = std::chrono::milliseconds(300);
inline constexpr auto kAddressBarPollInterval = std::chrono::milliseconds(100);
// The backend's answer is not needed, and the task must not linger behind a backend that hangs.
inline constexpr auto kSiteContextTimeout = std::chrono::seconds(10);

// The host of the address shown in the window in front; none when there is no such window, no
// address bar within the search time, or no usable host. Blocking (it sleeps between searches on
// `clock`): the blocking pool's work. The client is connected on the calling thread.
std::optional<std::string> read_active_browser_site(platform::AccessibilityBackend& accessibility,
                                                    support::Clock& clock);

// For a browser target with site context enabled in the preferences, starts the task that reads
// the host on the blocking pool and sends it with `target_app`; the take never waits for it.
// True when the task was started.
bool start_site_context_task(const DictationServices& services, const shell::AppHandle& app,
                             const std::string& target_app, std::shared_ptr<backend_client::BackendState> backend);

}  // namespace hesk::dictation
