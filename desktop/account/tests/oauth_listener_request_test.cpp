// Which requests to the sign-in listener carry a token it takes, and the state they must bring.

#include "desktop/account/oauth_listener_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace hesk::account {
namespace {

// Nothing listens on this port: callback_token works on plain text and compares the Host header
// with the number. The default header of request() spells the same number out, so the two must
// change together.
constexpr std::uint16_t kPort = 48123;
// The state the requests below bring back.
constexpr std::string_view kState = "0a1b2c3d";

// Each header passed in must bring its own line end, since the last "\r\n" is what forms the blank
// line. With empty `headers` the head therefore ends right after the request line.
std::string request(const std::string& line, const std::string& headers = "Host: 127.0.0.1:48123\r\n") {
  return line + "\r\n" + headers + "\r\n";
}

TEST(CallbackToken, TakesTheFirstNonBlankTokenOfACallbackToThisListener) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> token;
  };
  // U+00A0 in UTF-8. Trimming has to know white space beyond ASCII and remove both bytes, or a
  // stray byte would stay on the token.
  const std::string nbsp = "\xC2\xA0";
  // The cases with a token fix its exact form: percent escapes stay encoded, so `a%2Fb%3D%3D` is
  // not turned into `a/b==`, and an empty token piece is passed over for a later one. The others
  // each spoil one thing, such as the path, the method or the Host, while most of them keep a
  // matching state, so that the spoiled part alone explains the refusal.
  const Case cases[] = {
      {"plain", request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1"), "abc"},
      {"after another piece, escapes kept", request("GET /callback?state=0a1b2c3d&x=1&token=a%2Fb%3D%3D HTTP/1.1"),
       "a%2Fb%3D%3D"},
      {"plus is not a blank", request("GET /callback?state=0a1b2c3d&token=a+b HTTP/1.1"), "a+b"},
      {"an empty first piece, then a value", request("GET /callback?state=0a1b2c3d&token=&x=1&token=second HTTP/1.1"),
       "second"},
      {"surrounding white space trimmed",
       request("GET /callback?state=0a1b2c3d&token=" + nbsp + "abc" + nbsp + " HTTP/1.1"), "abc"},
      {"only white space is no token", request("GET /callback?state=0a1b2c3d&token=" + nbsp + " HTTP/1.1"),
       std::nullopt},
      {"a second ? ends the query", request("GET /callback?state=0a1b2c3d&token=abc?more HTTP/1.1"), "abc"},
      {"a token after a second ? is lost", request("GET /callback?state=0a1b2c3d&x=1?token=abc HTTP/1.1"),
       std::nullopt},
      {"localhost by name, any case",
       request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", "HOST:  LocalHost:48123 \r\n"), "abc"},
      {"bare line feeds", "GET /callback?state=0a1b2c3d&token=abc HTTP/1.1\nHost: 127.0.0.1:48123\n\n", "abc"},
      {"no query", request("GET /callback HTTP/1.1"), std::nullopt},
      {"a longer path is not the callback", request("GET /callbackx?token=abc HTTP/1.1"), std::nullopt},
      {"a sub-path is not the callback", request("GET /callback/more?token=abc HTTP/1.1"), std::nullopt},
      {"the icon", request("GET /favicon.ico HTTP/1.1"), std::nullopt},
      {"another method", request("POST /callback?state=0a1b2c3d&token=abc HTTP/1.1"), std::nullopt},
      {"method case matters", request("get /callback?state=0a1b2c3d&token=abc HTTP/1.1"), std::nullopt},
      {"no Host", request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", "Accept: */*\r\n"), std::nullopt},
      {"a Host of another name",
       request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", "Host: attacker.test:48123\r\n"), std::nullopt},
      {"a Host of another port",
       request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", "Host: 127.0.0.1:48124\r\n"), std::nullopt},
      {"a Host without port", request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", "Host: 127.0.0.1\r\n"),
       std::nullopt},
      {"two Hosts",
       request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", "Host: 127.0.0.1:48123\r\nHost: evil.test\r\n"),
       std::nullopt},
      {"a Host after the head is not a header",
       request("GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", "") + "Host: x\r\n", std::nullopt},
      {"a head cut before the Host", "GET /callback?state=0a1b2c3d&token=abc HTTP/1.1\r\nAccept: */*\r\nHo",
       std::nullopt},
      {"a request line without a line feed", "GET /callback?state=0a1b2c3d&token=abc HTTP/1.1", std::nullopt},
      {"one field only", request("GET"), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  // EXPECT and not ASSERT, so one failing case does not hide the rest; the name tells which it
  // was.
  for (const Case& c : cases) EXPECT_EQ(callback_token(c.head, kPort, kState), c.token) << c.name;
}

TEST(CallbackToken, TakesNoTokenWithoutTheListenersOwnState) {
  struct Case {
    const char* name;
    const char* query;
  };
  // The state must match byte for byte. `0a1b2c3e` differs in its last digit, `0a1b2c3` is one
  // short, `0a1b2c3dd` one long, and upper case does not count as equal. Unlike the token, where
  // an empty piece is skipped, the first state piece decides: `state=wrong` is not rescued by a
  // correct one after it.
  const Case cases[] = {
      {"no state", "token=abc"},
      {"an empty state", "state=&token=abc"},
      {"another state", "state=0a1b2c3e&token=abc"},
      {"a prefix of the state", "state=0a1b2c3&token=abc"},
      {"the state and more", "state=0a1b2c3dd&token=abc"},
      {"another case", "state=0A1B2C3D&token=abc"},
      {"white space around it", "state=%200a1b2c3d&token=abc"},
      {"only a later state piece matches", "state=wrong&state=0a1b2c3d&token=abc"},
      {"a key that ends in state", "xstate=0a1b2c3d&token=abc"},
      {"the state after a second ?", "token=abc?state=0a1b2c3d"},
  };
  for (const Case& c : cases) {
    // The default Host header is the right one, so the state is the only ground for refusing these
    // requests.
    const std::string head = request(std::string("GET /callback?") + c.query + " HTTP/1.1");
    EXPECT_EQ(callback_token(head, kPort, kState), std::nullopt) << c.name;
  }
  // Where the state stands among the pieces does not matter.
  EXPECT_EQ(callback_token(request("GET /callback?token=abc&state=0a1b2c3d HTTP/1.1"), kPort, kState), "abc");
  // A listener without a state takes nothing, not even a request that brings an empty one.
  EXPECT_EQ(callback_token(request("GET /callback?state=&token=abc HTTP/1.1"), kPort, ""), std::nullopt);
}

TEST(CallbackToken, InvalidBytesDoNotHideTheToken) {
  // \xFF and \xFE can never occur in UTF-8, and \xC3 opens a two-byte sequence that is not
  // finished here. One set stands before the token in the query, the other in a header after the
  // Host, so neither place may make the whole head unreadable.
  const std::string head =
      request("GET /callback?state=0a1b2c3d&x=\xFF\xFE&token=abc HTTP/1.1", "Host: 127.0.0.1:48123\r\nX: \xC3\r\n");
  EXPECT_EQ(callback_token(head, kPort, kState), "abc");
}

}  // namespace
}  // namespace hesk::account
