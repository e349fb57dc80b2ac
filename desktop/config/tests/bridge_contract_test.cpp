/*
 * Pins down which requests the local bridge accepts: host, origin and token must all fit, and the
 * result is the label of the window that holds the token. RequestFacts carries those three facts
 * plus the fetch site, and an absent fact is left empty. Local assets go through a looser check
 * that needs neither origin nor token but looks at the host and the fetch site. Most tests use a
 * fixed port and tokens; the last one lets issue draw them.
 */
#include "desktop/config/bridge_contract.h"

#include <gtest/gtest.h>

#include <set>

namespace hesk::config::bridge {
namespace {

// Both tokens have the length of issued ones, 64 characters, and differ in their letter, so a
// mix-up of windows shows in the label.
const std::string kMainToken(64, 'a');
const std::string kPillToken(64, 'b');

BridgeAccess access() { return BridgeAccess(4711, {{"main", kMainToken}, {"status-bar", kPillToken}}); }

TEST(BridgeAccess, OnlyThisShellsOriginWithAnIssuedTokenGetsIn) {
  struct Case {
    const char* name;
    RequestFacts request;
    const char* label;  // null: refused
  };
  const std::string host = "127.0.0.1:4711", origin = "http://127.0.0.1:4711";
  const std::string other_port = "http://127.0.0.1:4712";
  const std::string short_token = kMainToken.substr(0, 63);
  // Each refused row spoils a single fact of the passing "main window" row, so its refusal can be
  // put down to that fact. The origin is compared as a whole string: a trailing slash is enough to
  // fail. The cut token is the first 63 of 64 characters, so a matching prefix does not count.
  const Case cases[] = {
      {"main window", {host, origin, kMainToken, {}}, "main"},
      {"status bar", {host, origin, kPillToken, {}}, "status-bar"},
      {"no origin", {host, {}, kMainToken, {}}, nullptr},
      {"another local page", {host, std::string_view("http://localhost:8080"), kMainToken, {}}, nullptr},
      {"same host, other port", {host, other_port, kMainToken, {}}, nullptr},
      {"opaque origin", {host, std::string_view("null"), kMainToken, {}}, nullptr},
      {"origin with a trailing slash", {host, std::string_view("http://127.0.0.1:4711/"), kMainToken, {}}, nullptr},
      {"no token", {host, origin, {}, {}}, nullptr},
      {"empty token", {host, origin, std::string_view(""), {}}, nullptr},
      {"token cut short", {host, origin, short_token, {}}, nullptr},
      {"rebound host name", {std::string_view("evil.example:4711"), origin, kMainToken, {}}, nullptr},
      {"no host", {{}, origin, kMainToken, {}}, nullptr},
  };
  BridgeAccess a = access();
  for (const Case& c : cases) {
    auto result = a.authorize(c.request);
    EXPECT_EQ(result.has_value(), c.label != nullptr) << c.name;
    // EXPECT_EQ above does not stop the test, so both sides are checked here before the label is
    // read; a refused row has a null label.
    if (result && c.label) {
      EXPECT_EQ(*result, c.label) << c.name;
    }
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("bridge request refused")) << c.name;
      EXPECT_EQ(result.error().find(kMainToken), std::string::npos) << c.name << ": token leaked";
    }
  }
}

TEST(BridgeAccess, ANamedHostTakesOnlyItsOwnHostAndOriginAndTheBareAddressOnlyLeadsThere) {
  const std::string name = "t-0123456789abcdef.localhost";
  BridgeAccess a(4711, {{"main", kMainToken}}, name);
  EXPECT_EQ(a.origin(), "http://" + name + ":4711");
  EXPECT_EQ(a.port(), 4711);
  const std::string host = name + ":4711", origin = "http://" + host;
  const std::string bare = "127.0.0.1:4711", bare_origin = "http://127.0.0.1:4711";
  EXPECT_TRUE(a.authorize(RequestFacts{host, origin, kMainToken, {}}));
  EXPECT_FALSE(a.authorize(RequestFacts{bare, bare_origin, kMainToken, {}})) << "the bare address is no bridge";
  EXPECT_FALSE(a.authorize(RequestFacts{host, bare_origin, kMainToken, {}}));
  EXPECT_FALSE(a.authorize(RequestFacts{std::string_view("localhost:4711"), origin, kMainToken, {}}));
  // This request has no fetch site, which passes on the right host, so the refusal here comes from
  // the bare address alone.
  EXPECT_FALSE(a.check_local_asset(RequestFacts{bare, {}, {}, {}}));
  EXPECT_TRUE(a.addressed_to_bare_loopback(RequestFacts{bare, {}, {}, {}}));
  EXPECT_FALSE(a.addressed_to_bare_loopback(RequestFacts{std::string_view("127.0.0.1:4712"), {}, {}, {}}));
  EXPECT_FALSE(a.addressed_to_bare_loopback(RequestFacts{host, {}, {}, {}}));
  // Served on the bare address itself, nothing is sent on.
  EXPECT_FALSE(access().addressed_to_bare_loopback(RequestFacts{bare, {}, {}, {}}));
}

TEST(BridgeAccess, HostNamesAreFreshRandomNamesUnderLocalhost) {
  std::string first = new_host_name(), second = new_host_name();
  EXPECT_NE(first, second);
  EXPECT_TRUE(valid_host_name(first)) << first;
  EXPECT_TRUE(first.starts_with("t-") && first.ends_with(".localhost")) << first;
  // A valid name is "t-", exactly 16 lower-case hex digits and ".localhost", with nothing after
  // it. The rows break one part at a time, such as 15 digits, capitals or an added port.
  for (const char* bad : {"", "localhost", "127.0.0.1", "t-.localhost", "t-0123456789ABCDEF.localhost",
                          "t-0123456789abcdef.localhost.evil.example", "x-0123456789abcdef.localhost",
                          "t-0123456789abcde.localhost", "t-0123456789abcdef.localhost:80"}) {
    EXPECT_FALSE(valid_host_name(bad)) << bad;
  }
}

TEST(BridgeAccess, LocalAssetsRefuseFetchesFromOtherSites) {
  BridgeAccess a = access();
  const std::string host = "127.0.0.1:4711";
  struct Case {
    std::optional<std::string_view> site;
    bool allowed;
  };
  // "same-site" is refused along with "cross-site" because a site leaves out the port: a page on
  // another port of the same host would be sent as "same-site". An absent value passes.
  const Case cases[] = {
      {std::nullopt, true}, {"same-origin", true}, {"none", true}, {"cross-site", false}, {"same-site", false}};
  for (const Case& c : cases) {
    RequestFacts r{host, {}, {}, c.site};
    EXPECT_EQ(a.check_local_asset(r).has_value(), c.allowed) << c.site.value_or("<absent>");
  }
  EXPECT_FALSE(a.check_local_asset(RequestFacts{std::string_view("localhost:4711"), {}, {}, {}}));
}

TEST(BridgeAccess, IssuedTokensAreFreshPerWindowAndRun) {
  BridgeAccess first = BridgeAccess::issue(5000);
  BridgeAccess second = BridgeAccess::issue(5000);
  std::set<std::string> seen;
  for (const WindowPage& w : kWindowPages) {
    auto token = first.token_for(w.label);
    ASSERT_TRUE(token) << w.label;
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string_view::npos);
    seen.insert(std::string(*token));
    seen.insert(std::string(*second.token_for(w.label)));
    auto label = first.authorize(RequestFacts{first.host(), first.origin(), *token, {}});
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, w.label);
    // Both runs use port 5000 and thus share host and origin, so only the token can cause this
    // refusal.
    EXPECT_FALSE(second.authorize(RequestFacts{second.host(), second.origin(), *token, {}}))
        << "a token of another run";
  }
  // Three windows in two runs give six tokens; a token reused between windows or runs would shrink
  // the set.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_FALSE(first.token_for("settings"));
  EXPECT_EQ(first.origin(), "http://127.0.0.1:5000");
}

}  // namespace
}  // namespace hesk::config::bridge
