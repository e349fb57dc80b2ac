#pragma once
// What the shell and the pages agree on (frontend/contract/bridge.md is the full account; the
// front end reads the same items from frontend/contract/bridge.ts), and the check every request
// of the loopback transport passes before anything runs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base/result.h"

namespace hesk::config::bridge {

inline constexpr std::string_view kBridgeGlobal = "__TOLVANE_BRIDGE__";
inline constexpr std::string_view kBridgeMetaGlobal = "__TOLVANE_BRIDGE_META__";
inline constexpr int kProtocol = 1;

struct WindowPage {
  std::string_view label;
  std::string_view page;
};
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kStatusBarLabel = "status-bar";
inline constexpr std::string_view kMeetingPillLabel = "meeting-pill";
inline constexpr std::array<WindowPage, 3> kWindowPages{{
    {kMainLabel, "index.html"},
    {kStatusBarLabel, "index.html?view=statusbar#statusbar"},
    {kMeetingPillLabel, "index.html?view=meeting-pill#meeting-pill"},
}};

inline constexpr std::string_view kTokenHeader = "X-Tolvane-Token";
inline constexpr std::string_view kInvokePath = "/__bridge/invoke";
inline constexpr std::string_view kCallPath = "/__bridge/call";
inline constexpr std::string_view kEmitPath = "/__bridge/emit";
inline constexpr std::string_view kEventsPath = "/__bridge/events";
inline constexpr std::string_view kLocalAssetPrefix = "/__local-asset/";

inline constexpr std::size_t kTokenBytes = 32;

// The address the server binds. Pages are served on a name of their own under "localhost"
// (browsers resolve every such name to the loopback address): a browser scopes cookies by host
// and not by port, so under the bare address any other local server it visits would receive
// the windows' session cookies.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// A fresh name for one installation: "t-" and 16 random lower-case hex digits, under localhost.
std::string new_host_name();
// Whether `name` is one new_host_name() could have made.
bool valid_host_name(std::string_view name);

// 32 bytes from the system's random source as 64 lower-case hex digits.
std::string new_token();

// The headers of one request that matter to the check; absent headers are empty optionals.
struct RequestFacts {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> token;
  std::optional<std::string_view> sec_fetch_site;
};

// Holds this run's origin and the token of each window. Refusal texts never carry a token.
class BridgeAccess {
 public:
  // `host_name`: the name the pages are served on (kLoopbackHost: the bare address).
  BridgeAccess(std::uint16_t port, std::vector<std::pair<std::string, std::string>> label_tokens,
               std::string_view host_name = kLoopbackHost);
  // Draws a fresh token for each of the three windows.
  static BridgeAccess issue(std::uint16_t port, std::string_view host_name = kLoopbackHost);

  const std::string& host() const { return host_; }      // "<host name>:<port>"
  const std::string& origin() const { return origin_; }  // "http://<host name>:<port>"
  std::uint16_t port() const { return port_; }
  std::optional<std::string_view> token_for(std::string_view label) const;

  // Any request, page or bridge: the Host must be the shell's own, so a page of another site
  // whose name resolves to the loopback address reads nothing.
  support::Result<void> check_host(const RequestFacts& request) const;
  // A request addressed to the bare loopback address of this port while the pages have a name
  // of their own: a page request there is only sent on to the name.
  bool addressed_to_bare_loopback(const RequestFacts& request) const;
  // A bridge request: the Host, then the Origin (exact), then the token. Gives the label the
  // token belongs to; the label a page claims is never used.
  support::Result<std::string> authorize(const RequestFacts& request) const;
  // A local-file asset request: the Host, and no fetch that the browser marks as coming from
  // another site.
  support::Result<void> check_local_asset(const RequestFacts& request) const;

 private:
  std::uint16_t port_;
  std::string host_;
  std::string origin_;
  std::string bare_host_;  // empty when the pages are served on the bare address
  std::vector<std::pair<std::string, std::string>> label_tokens_;
};

}  // namespace hesk::config::bridge
