/*
 * Checks the callback address and the escaping in both pages through the public functions alone,
 * without a server or a browser. The first test runs a table of requests with one token; the
 * second puts markup into given values and looks for its escaped form.
 */
#include "testing/fake_workspace_server/sign_in_pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fake_workspace {
namespace {

TEST(SignInPages, TheCallbackGoesOnlyToTheLoopbackPortWithTheStateUnchanged) {
  struct Case {
    const char* name;
    SignInRequest request;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"the listener's port and state", {"4711", "3f9c"}, "http://127.0.0.1:4711/callback?state=3f9c&token=tok%2B1"},
      {"a state that needs escaping stays one value",
       {"4711", "a&b=c"},
       "http://127.0.0.1:4711/callback?state=a%26b%3Dc&token=tok%2B1"},
      {"the highest port", {"65535", "s"}, "http://127.0.0.1:65535/callback?state=s&token=tok%2B1"},
      {"no port", {"", "s"}, std::nullopt},
      {"a host in place of a port", {"evil.example:80", "s"}, std::nullopt},
      {"past the last port", {"65536", "s"}, std::nullopt},
      {"port zero", {"0", "s"}, std::nullopt},
      {"a leading zero", {"04711", "s"}, std::nullopt},
      {"a sign", {"+4711", "s"}, std::nullopt},
  };
  // The token holds a plus sign, which a form-encoded query reads as a blank, so the expected
  // addresses carry %2B. The case name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(callback_address(c.request, "tok+1"), c.address) << c.name;
}

TEST(SignInPages, GivenValuesAreEscapedInThePages) {
  const std::string form = sign_in_page({"4711", "\"><script>x</script>"}, "<b>no</b>");
  EXPECT_NE(form.find("value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""), std::string::npos) << form;
  EXPECT_NE(form.find("<p role=\"alert\">&lt;b&gt;no&lt;/b&gt;</p>"), std::string::npos) << form;
  // Catches a raw tag left anywhere in the form, even when an escaped copy is there too.
  EXPECT_EQ(form.find("<script>"), std::string::npos);
  EXPECT_NE(token_page("a<b").find("a&lt;b"), std::string::npos);
}

}  // namespace
}  // namespace fake_workspace
