// Which requests to the sign-in listener carry a token it takes.

#include "desktop/account/oauth_listener_request.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::account {
namespace {

constexpr std::uint16_t kPort = 48123;

std::string request(const std::string& line, const std::string& headers = "Host: 127.0.0.1:48123\r\n") {
  return line + "\r\n" + headers + "\r\n";
}

TEST(CallbackToken, TakesTheFirstNonBlankTokenOfACallbackToThisListener) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> token;
  };
  const std::string nbsp = "\xC2\xA0";
  const Case cases[] = {
      {"plain", request("GET /callback?token=abc HTTP/1.1"), "abc"},
      {"after another piece, escapes kept", request("GET /callback?state=1&token=a%2Fb%3D%3D HTTP/1.1"), "a%2Fb%3D%3D"},
      {"plus is not a blank", request("GET /callback?token=a+b HTTP/1.1"), "a+b"},
      {"an empty first piece, then a value", request("GET /callback?token=&x=1&token=second HTTP/1.1"), "second"},
      {"surrounding white space trimmed", request("GET /callback?token=" + nbsp + "abc" + nbsp + " HTTP/1.1"), "abc"},
      {"only white space is no token", request("GET /callback?token=" + nbsp + " HTTP/1.1"), std::nullopt},
      {"a second ? ends the query", request("GET /callback?token=abc?more HTTP/1.1"), "abc"},
      {"a token after a second ? is lost", request("GET /callback?x=1?token=abc HTTP/1.1"), std::nullopt},
      {"localhost by name, any case", request("GET /callback?token=abc HTTP/1.1", "HOST:  LocalHost:48123 \r\n"),
       "abc"},
      {"bare line feeds", "GET /callback?token=abc HTTP/1.1\nHost: 127.0.0.1:48123\n\n", "abc"},
      {"no query", request("GET /callback HTTP/1.1"), std::nullopt},
      {"a longer path is not the callback", request("GET /callbackx?token=abc HTTP/1.1"), std::nullopt},
      {"a sub-path is not the callback", request("GET /callback/more?token=abc HTTP/1.1"), std::nullopt},
      {"the icon", request("GET /favicon.ico HTTP/1.1"), std::nullopt},
      {"another method", request("POST /callback?token=abc HTTP/1.1"), std::nullopt},
      {"method case matters", request("get /callback?token=abc HTTP/1.1"), std::nullopt},
      {"no Host", request("GET /callback?token=abc HTTP/1.1", "Accept: */*\r\n"), std::nullopt},
      {"a Host of another name", request("GET /callback?token=abc HTTP/1.1", "Host: attacker.test:48123\r\n"),
       std::nullopt},
      {"a Host of another port", request("GET /callback?token=abc HTTP/1.1", "Host: 127.0.0.1:48124\r\n"),
       std::nullopt},
      {"a Host without port", request("GET /callback?token=abc HTTP/1.1", "Host: 127.0.0.1\r\n"), std::nullopt},
      {"two Hosts", request("GET /callback?token=abc HTTP/1.1", "Host: 127.0.0.1:48123\r\nHost: evil.test\r\n"),
       std::nullopt},
      {"a Host after the head is not a header", request("GET /callback?token=abc HTTP/1.1", "") + "Host: x\r\n",
       std::nullopt},
      {"a head cut before the Host", "GET /callback?token=abc HTTP/1.1\r\nAccept: */*\r\nHo", std::nullopt},
      {"a request line without a line feed", "GET /callback?token=abc HTTP/1.1", std::nullopt},
      {"one field only", request("GET"), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(callback_token(c.head, kPort), c.token) << c.name;
}

TEST(CallbackToken, InvalidBytesDoNotHideTheToken) {
  const std::string head =
      request("GET /callback?x=\xFF\xFE&token=abc HTTP/1.1", "Host: 127.0.0.1:48123\r\nX: \xC3\r\n");
  EXPECT_EQ(callback_token(head, kPort), "abc");
}

}  // namespace
}  // namespace hesk::account
