#include "support/http/detail/proxy.h"

#include <gtest/gtest.h>

namespace support::http::detail {
namespace {

constexpr const char* kLoopback = "localhost,127.0.0.1,::1";

TEST(ChooseProxy, ReadsTheVariablesOfTheScheme) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string scheme;
    std::string host;
    std::string proxy;
    std::string no_proxy;
  };
  const Case cases[] = {
      {"nothing set", {}, "http", "api.example", "", kLoopback},
      {"upper-case HTTP_PROXY is read", {{"HTTP_PROXY", "http://p:1"}}, "http", "api.example", "http://p:1", kLoopback},
      {"lower-case wins over upper-case",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       "http",
       "api.example",
       "http://lower:1",
       kLoopback},
      {"https reads its own pair",
       {{"http_proxy", "http://h:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "https",
       "api.example",
       "http://s:1",
       kLoopback},
      {"http proxy is not used for https", {{"http_proxy", "http://h:1"}}, "https", "api.example", "", kLoopback},
      {"all_proxy is the fallback", {{"ALL_PROXY", "socks5://a:1"}}, "https", "api.example", "socks5://a:1", kLoopback},
      {"scheme proxy before all_proxy",
       {{"all_proxy", "http://a:1"}, {"https_proxy", "http://s:1"}},
       "https",
       "api.example",
       "http://s:1",
       kLoopback},
      {"empty value counts as unset",
       {{"http_proxy", " "}, {"HTTP_PROXY", "http://u:1"}},
       "http",
       "api.example",
       "http://u:1",
       kLoopback},
      {"no_proxy extends the loopback list",
       {{"http_proxy", "http://p:1"}, {"NO_PROXY", "intranet,.corp"}},
       "http",
       "api.example",
       "http://p:1",
       std::string("intranet,.corp,") + kLoopback},
      {"no_proxy star", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http", "api.example", "http://p:1", "*"},
      {"loopback never proxied", {{"http_proxy", "http://p:1"}}, "http", "127.0.0.1", "", kLoopback},
      {"localhost never proxied", {{"all_proxy", "http://p:1"}}, "http", "LocalHost", "", kLoopback},
      {"ipv6 loopback never proxied", {{"all_proxy", "http://p:1"}}, "http", "::1", "", kLoopback},
  };
  for (const auto& c : cases) {
    Env env = Env::hermetic();
    for (const auto& [name, value] : c.vars) env.set(name, value);
    ProxyChoice choice = choose_proxy(ProxyPolicy::from_environment(), c.scheme, c.host, env);
    EXPECT_EQ(choice.proxy, c.proxy) << c.name;
    EXPECT_EQ(choice.no_proxy, c.no_proxy) << c.name;
  }
}

TEST(ChooseProxy, PolicyOverridesTheEnvironment) {
  Env env = Env::hermetic();
  env.set("http_proxy", "http://env:1");
  EXPECT_EQ(choose_proxy(ProxyPolicy::direct(), "http", "api.example", env).proxy, "");
  EXPECT_EQ(choose_proxy(ProxyPolicy::fixed("http://fixed:2"), "http", "api.example", env).proxy, "http://fixed:2");
  EXPECT_EQ(choose_proxy(ProxyPolicy::fixed("http://fixed:2"), "http", "127.0.0.1", env).proxy, "");
}

TEST(IsLoopbackHost, RecognisesLoopbackNamesOnly) {
  for (const char* host :
       {"localhost", "LOCALHOST", "app.localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost."}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"example.com", "10.0.0.1", "128.0.0.1", "localhost.example", "::2", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace support::http::detail
