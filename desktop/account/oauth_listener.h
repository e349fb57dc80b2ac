#pragma once
// The one-shot loopback listener that receives a browser sign-in's token. The front end starts
// it, opens the workspace server's sign-in page with the port and the listener's state, and the
// page finally sends the browser to "http://127.0.0.1:{port}/callback?state={state}&token=...".
// The listener hands the first token that comes with its state to the front end
// (deliver_enterprise_token) and ends; it also ends when stopped, and at the latest
// kListenerLifetime after it began.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/account/detail/oauth_listener_socket.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::account {

// How long a sign-in may take in the browser.
inline constexpr std::chrono::seconds kListenerLifetime{300};
// A connection gets this long to send its request head (never past the lifetime or a stop): a
// browser sends at once, and a connection that sends nothing is then answered and closed.
inline constexpr std::chrono::seconds kRequestReadLimit{5};
// Bytes of a request head that are read; what comes after them is not looked at.
inline constexpr std::size_t kRequestBufferBytes = 8192;
// Connections read at once. A browser opens a handful; past this the oldest is answered with what
// it sent so far, so idle peers cannot keep the callback out.
inline constexpr std::size_t kMaxPendingRequests = 32;

// For tests: ways into the listener that the system offers no handle on.
struct OAuthListenerHooks {
  // Asked after each accepted connection; an errno makes that accept fail as the system's would
  // (the connection is closed). 0 lets it through.
  std::function<int()> accept_fault;
  // Runs once the listener has ended and its port is closed.
  std::function<void()> ended;
};

// What the front end gets from a start: the port to put in the sign-in address, and the state the
// callback must bring back (random for each listener, so no other page can know it).
struct OAuthListenerStart {
  std::uint16_t port = 0;
  std::string state;

  static support::json::RecordDescriptor<OAuthListenerStart> describe();
};

// Stops a running listener, binds 127.0.0.1 with a port of the system's choice, puts the new
// listener in the slot (opening the program's EnterpriseSignInGate) and starts it on the
// executor. Returns its port and fresh state. Errors: "could not bind localhost callback port:
// {}", "local_addr: {}"; after a failure no listener runs.
support::Result<OAuthListenerStart> start_enterprise_oauth_listener(const shell::AppHandle& app,
                                                                    OAuthListenerHooks hooks = {});

// Stops the running listener, if any (its gate closes). Answers null to the front end.
void stop_enterprise_oauth_listener();

// The listener's body: reads every connection's request head at once, each until its blank line,
// kRequestBufferBytes, the peer's end or kRequestReadLimit, and answers it; until a token with
// `state` is delivered, the stop signal is raised or the lifetime is over. Then releases listener
// `number`'s slot entry (and only that) and closes the port.
void run_oauth_callback_listener(detail::LoopbackListener socket, std::shared_ptr<detail::StopSignal> stop,
                                 const shell::AppHandle& app, std::uint64_t number, std::string state,
                                 const OAuthListenerHooks& hooks);

}  // namespace hesk::account
