#pragma once
// The enterprise sign-in token that comes back from the browser: in a "tolvane://auth/callback"
// link opened while the program runs, among the arguments of a second launch, or among the
// arguments the program was started with.
//
// Any web page can open such a link and any local program can start us with one, so a token is
// handed to the sign-in form only while a sign-in this program started is waiting for it
// (`EnterpriseSignInGate`); otherwise it is dropped.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.h"
#include "support/base/spawn_thread.h"

namespace hesk::shell {

inline constexpr std::string_view kAuthCallbackPrefix = "tolvane://auth/callback";
inline constexpr std::string_view kEnterpriseTokenEvent = "enterprise-oauth-token";
// The token the program was started with waits this long for the windows to be ready.
inline constexpr std::chrono::milliseconds kStartupTokenDelay{600};

// Whether an enterprise sign-in started from this program waits for its token (a managed state).
// The account's sign-in opens it when it sends the user to the browser and closes it when it
// gives up; a delivered token closes it too, so one sign-in admits one token.
class EnterpriseSignInGate {
 public:
  void open();
  void close();
  bool is_open() const;
  // True, closing the gate, when a sign-in was waiting.
  bool admit();

 private:
  mutable std::mutex mutex_;
  bool waiting_ = false;
};

// The token of the first callback link among `texts` that carries one (see the rules in the
// source); none otherwise. The token is used as written, escapes and all.
std::optional<std::string> auth_token_from_urls(const std::vector<std::string>& texts);

// Emits "enterprise-oauth-token" with {"token": token}, then shows and focuses the main window,
// when a sign-in waits for it; otherwise an INFO line (without the token). Failures are ignored.
void deliver_enterprise_token(const AppHandle& app, const std::string& token);

// Delivers the token of `texts`, if any, at once.
void handle_auth_callback_urls(const AppHandle& app, const std::vector<std::string>& texts);

// At start-up: the links the program was opened with (from the shell's deep-link facility, else
// `arguments`, the command line with the program path). When they carry a token, a thread
// delivers it after kStartupTokenDelay on the app's clock; that thread is returned.
std::optional<support::ThreadHandle> deliver_startup_auth_token(const AppHandle& app,
                                                                const std::vector<std::string>& arguments);

}  // namespace hesk::shell
