// What the bridge refuses before anything runs, the bodies it cannot read, and where a token
// never shows up.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "core/paths/testing/temp_folder.h"
#include "desktop/bridge/tests/bridge_harness.h"
#include "desktop/config/asset_http.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::bridge {
namespace {

using testing::BridgeHarness;
using testing::RequestSpec;
using testing::Wire;

// Sends a live bridge requests it should turn away, and some it accepts, and checks both the
// answers and what ran. The three handlers share the counter `ran`, so a refusal is proved twice:
// by status and text in the answer, and by a count still at zero once the loop has stopped.
// Requests go through the harness, which fetches a window's token on first use and keeps it. The
// last test lets calls through and searches answers, log lines and addresses for the tokens
// instead of counting.
class BridgeRefusals : public BridgeHarness {
 protected:
  // The options have to be complete before start(), which moves them into the bridge. A failed
  // assertion here leaves `bridge` null, which the harness's TearDown allows for.
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    local_file = temp.write("Glossmere/meetings/m1/merged.wav", "RIFF....");
    options.local_files.emplace(temp.make_folder("Glossmere"), std::vector<std::string>{"meetings/*/merged.wav"});
    options.invoke = [this](CommandInvocation call) {
      ++ran;
      call.resolver.resolve(support::json::Value("ran"));
      return true;
    };
    // This copies the handler, so window operations add to the same count as commands.
    options.operations = options.invoke;
    options.page_events = [this](const PageEvent&) { ++ran; };
    start();
  }

  core::testing::TempFolder temp;
  std::filesystem::path local_file;
  // Atomic, so a handler may count on another thread than the one that reads it. The handlers hold
  // `this`; TearDown stops the bridge and the loop before these fields are destroyed.
  std::atomic<int> ran{0};
};

TEST_F(BridgeRefusals, RequestsFromAnywhereButThisShellsPagesAreRefusedBeforeAnythingRuns) {
  const std::string origin = bridge->origin();
  const std::string main_token = token("main");
  const std::string other_port = "127.0.0.1:" + std::to_string(bridge->port() == 65535 ? 1 : bridge->port() + 1);
  struct Case {
    const char* name;
    RequestSpec spec;
    int status;
    const char* text;
  };
  // The starting point for the cases: right origin and token, with the harness supplying the host.
  // Most cases then spoil one part, so the refusal can be traced to that part.
  auto valid = [&](std::string path, std::string body) {
    RequestSpec spec;
    spec.path = std::move(path);
    spec.origin = origin;
    spec.token = main_token;
    spec.body = std::move(body);
    return spec;
  };
  // Takes the request by value and returns the changed copy, so one case's change cannot reach
  // another.
  auto with = [](RequestSpec spec, auto change) {
    change(spec);
    return spec;
  };
  const std::string invoke = R"({"command":"x","args":{}})";
  const Case cases[] = {
      {"another host name", with(valid("/__bridge/invoke", invoke), [](RequestSpec& s) { s.host = "localhost:1"; }),
       403, "not addressed to this shell"},
      {"a rebinding site", with(valid("/__bridge/invoke", invoke), [](RequestSpec& s) { s.host = "evil.example"; }),
       403, "not addressed to this shell"},
      {"another port", with(valid("/__bridge/invoke", invoke), [&](RequestSpec& s) { s.host = other_port; }), 403,
       "not addressed to this shell"},
      {"no origin", with(valid("/__bridge/invoke", invoke), [](RequestSpec& s) { s.origin.reset(); }), 403,
       "foreign or missing origin"},
      {"another site's origin",
       with(valid("/__bridge/invoke", invoke), [](RequestSpec& s) { s.origin = "https://evil.example"; }), 403,
       "foreign or missing origin"},
      {"another port's origin",
       with(valid("/__bridge/call", invoke), [&](RequestSpec& s) { s.origin = "http://" + other_port; }), 403,
       "foreign or missing origin"},
      {"the origin by another name",
       with(valid("/__bridge/emit", invoke),
            [&](RequestSpec& s) { s.origin = "http://localhost:" + std::to_string(bridge->port()); }),
       403, "foreign or missing origin"},
      {"no token", with(valid("/__bridge/invoke", invoke), [](RequestSpec& s) { s.token.reset(); }), 403, "no token"},
      {"an empty token", with(valid("/__bridge/events", "{}"), [](RequestSpec& s) { s.token = ""; }), 403, "no token"},
      {"an unknown token",
       with(valid("/__bridge/invoke", invoke), [](RequestSpec& s) { s.token = std::string(64, 'f'); }), 403,
       "unknown token"},
      {"a token cut short",
       with(valid("/__bridge/invoke", invoke), [&](RequestSpec& s) { s.token = main_token.substr(0, 63); }), 403,
       "unknown token"},
      {"a GET", with(valid("/__bridge/invoke", ""), [](RequestSpec& s) { s.method = "GET"; }), 405, "POST"},
      {"an unknown path", valid("/__bridge/other", invoke), 404, "no such bridge path"},
      {"a page for another host",
       with(RequestSpec{},
            [](RequestSpec& s) {
              s.method = "GET";
              s.path = "/index.html";
              s.host = "evil.example";
            }),
       403, "not addressed to this shell"},
  };
  // Many cases share status 403, so the text is what tells which check refused the request.
  for (const Case& c : cases) {
    auto answer = exchange(c.spec);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    EXPECT_NE(answer->body.find(c.text), std::string::npos) << c.name << ": " << answer->body;
  }
  // A page of another site reaches local files only through this origin's own pages.
  std::string encoded;
  // Every byte is escaped, so a `/` becomes %2F and the whole path travels as one segment.
  // `unsigned char` keeps bytes above 0x7F in the range 80 to FF instead of turning negative.
  for (unsigned char ch : local_file.string()) encoded += fmt::format("%{:02X}", ch);
  struct LocalCase {
    const char* site;
    int status;
  };
  // The same-origin case must give 200: it shows that the path is right and the file is served, so
  // the two 403s come from the header alone.
  for (const LocalCase& c :
       {LocalCase{"cross-site", 403}, LocalCase{"same-site", 403}, LocalCase{"same-origin", 200}}) {
    auto answer = get("/__local-asset/" + encoded, {{"Sec-Fetch-Site", c.site}});
    ASSERT_TRUE(answer) << c.site;
    EXPECT_EQ(answer->status, c.status) << c.site;
  }
  loop->stop();  // every call posted so far has run
  EXPECT_EQ(ran, 0);
}

TEST_F(BridgeRefusals, BodiesThatCannotBeReadAreRefusedWithASentence) {
  struct Case {
    const char* path;
    std::string body;
    const char* text;
  };
  const Case cases[] = {
      {"/__bridge/invoke", "", "the request body is not JSON"},
      {"/__bridge/invoke", "{\"command\":", "the request body is not JSON"},
      {"/__bridge/invoke", R"({"command":"a"} {})", "the request body is not JSON"},
      {"/__bridge/invoke", R"({"command":"a","command":"b"})", "the request body is not JSON"},
      {"/__bridge/invoke", R"(["a",{}])", "the request body is not a JSON object"},
      {"/__bridge/invoke", R"({"args":{}})", "the request needs \"command\" as a non-empty string"},
      {"/__bridge/invoke", R"({"command":7})", "the request needs \"command\" as a non-empty string"},
      {"/__bridge/invoke", R"({"command":""})", "the request needs \"command\" as a non-empty string"},
      {"/__bridge/call", R"({"command":"window:title"})", "the request needs \"operation\" as a non-empty string"},
      {"/__bridge/emit", R"({"payload":1})", "the request needs \"event\" as a string"},
      {"/__bridge/emit", R"({"event":"has space"})", "an event name holds only letters"},
      {"/__bridge/emit", R"({"event":"ok","target":3})", "\"target\" must be a window label or null"},
      {"/__bridge/events", "null", "the request body is not a JSON object"},
  };
  for (const Case& c : cases) {
    // Origin and token are good here, so 400 instead of 403 shows that the request got as far as
    // its body.
    auto answer = exchange(bridge_request("main", c.path, c.body));
    ASSERT_TRUE(answer) << c.path << " " << c.body;
    EXPECT_EQ(answer->status, 400) << c.path << " " << c.body;
    EXPECT_NE(answer->body.find(c.text), std::string::npos) << c.path << " " << c.body << ": " << answer->body;
  }
  loop->stop();
  EXPECT_EQ(ran, 0);
}

TEST_F(BridgeRefusals, BodiesAreBoundedAndNeedALength) {
  struct Case {
    const char* name;
    std::string head_tail;  // headers after the bridge's own, then the blank line
    const char* status;
  };
  // The first case announces one byte more than the limit and sends no body, so the bridge has to
  // answer from the header alone. The chunked body is well formed, and is refused for having no
  // Content-Length.
  const Case cases[] = {
      {"too large", "Content-Length: " + std::to_string(config::kMaxRequestBodyBytes + 1) + "\r\n\r\n", "HTTP/1.1 413"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411"},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "HTTP/1.1 400"},
      {"a length that is no number", "Content-Length: 2x\r\n\r\n{}", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    Wire wire(bridge->port());
    // The head is written by hand so that it carries exactly the length headers of the case,
    // including repeated or malformed ones.
    ASSERT_TRUE(wire.send("POST /__bridge/invoke HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + bridge->origin() +
                          "\r\nX-Tolvane-Token: " + token("main") + "\r\n" + c.head_tail));
    auto answer = wire.read_answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_TRUE(answer->raw.starts_with(c.status)) << c.name << ": " << answer->raw.substr(0, 60);
    // Without a usable length the end of the body is unknown, and bytes left on an open connection
    // could be taken for the next request.
    EXPECT_TRUE(wire.wait_closed()) << c.name;
  }
  loop->stop();
  EXPECT_EQ(ran, 0);
}

TEST_F(BridgeRefusals, NoTokenInAnyAnswerLogLineOrAddress) {
  // Installed before the windows are opened, so that lines logged while tokens are handed out are
  // recorded too.
  support::log::testing::ScopedRecordingLogger logs;
  std::vector<std::string> addresses;
  for (const char* label : {"main", "status-bar", "meeting-pill"}) addresses.push_back(*bridge->window_address(label));
  // The harness caches these, so the requests below carry the same values that the final search
  // looks for.
  std::vector<std::string> tokens{token("main"), token("status-bar"), token("meeting-pill")};

  std::vector<std::string> seen;  // every answer except the pages that deliver the tokens
  // The assertion returns from this lambda only: a missing answer fails the test, but the
  // remaining requests are still made.
  auto keep = [&](const std::optional<testing::HttpAnswer>& answer) {
    ASSERT_TRUE(answer);
    seen.push_back(answer->raw);
  };
  auto opened = open_window("main");
  // Only the redirect is kept, because the page that follows it holds the token in its meta data.
  seen.push_back(opened.redirect.raw);
  for (const std::string& t : tokens) {
    RequestSpec wrong_origin;
    wrong_origin.path = "/__bridge/invoke";
    wrong_origin.origin = "https://evil.example";
    wrong_origin.token = t;
    wrong_origin.body = "{}";
    keep(exchange(wrong_origin));
    // The copy gets its origin put right and its host made wrong, so each of the two requests
    // fails on a different check while carrying a real token.
    RequestSpec wrong_host = wrong_origin;
    wrong_host.origin = bridge->origin();
    wrong_host.host = "evil.example";
    keep(exchange(wrong_host));
  }
  RequestSpec near_token;
  near_token.path = "/__bridge/invoke";
  near_token.origin = bridge->origin();
  near_token.token = tokens[0].substr(0, 63) + "0";
  near_token.body = "{}";
  keep(exchange(near_token));
  keep(invoke("main", "echo", support::json::Object{}));
  keep(call("main", "window:close", support::json::Object{}));
  keep(call("status-bar", "window:title", support::json::Object{}));
  keep(exchange(bridge_request("meeting-pill", "/__bridge/invoke", "{not json")));
  keep(emit("main", "nav-settings", support::json::Object{}));
  // Sent without a cookie, so this is the preview page, which must hold no token, unlike the page
  // left out above.
  keep(get("/index.html"));
  keep(get("/assets/app-3f9a.js"));
  auto stream = open_stream("status-bar", {"app-state"});
  ASSERT_TRUE(stream);
  bridge->emit("app-state", support::json::Object{{"state", "idle"}});
  // Waiting for the message ensures that the event has arrived before the stream's raw text is
  // copied.
  ASSERT_TRUE(stream->next_message());
  seen.push_back(stream->head().raw + stream->raw_messages());
  loop->stop();

  // Each token is looked for in everything, so one window's token in another window's answer fails
  // as well.
  for (const std::string& t : tokens) {
    for (const std::string& answer : seen) EXPECT_EQ(answer.find(t), std::string::npos) << answer.substr(0, 200);
    for (const std::string& line : logs.sink().lines()) EXPECT_EQ(line.find(t), std::string::npos) << line;
    for (const std::string& address : addresses) EXPECT_EQ(address.find(t), std::string::npos) << address;
  }
  // With no lines recorded, the search above would pass without having checked anything.
  EXPECT_FALSE(logs.sink().lines().empty()) << "the refusals are logged";
}

}  // namespace
}  // namespace hesk::bridge
