/*
 * Checks that send_voice_stream stops reading the body of a failed answer at the caller's limit
 * and passes the shortened body to the caller's status text.
 */
#include "desktop/backend_client/voice_stream_send.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "desktop/backend_client/tests/hermetic_client.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::backend_client {
namespace {

using test_http::Reply;
using test_http::Step;

TEST(SendVoiceStream, AnErrorBodyIsReadOnlyUpToItsLimit) {
  test_http::LoopbackServer server;
  // The answer goes on after its first chunk only when the test lets it: a client that kept
  // reading past its limit would wait here.
  auto endless = server.gate();
  // The first chunk alone, 3000 bytes, is beyond the limit of 1000, so a correct client has enough
  // without the gated rest.
  Reply answer = Reply::chunked({Step::send(std::string(3000, 'e')), Step::pause(endless), Step::send("more")});
  answer.status = 500;
  server.reply("POST", "/v1/voice/polish", answer);

  VoiceStreamTexts texts;
  texts.transport = [](const std::string& cause) { return "no answer: " + cause; };
  texts.status = [](int status, const std::string& body) { return std::to_string(status) + " with " + body; };
  texts.max_error_body_bytes = 1000;
  auto running = std::async(std::launch::async, [&] {
    return send_voice_stream(
        testing::hermetic_client(), support::http::Request::post(server.url("/v1/voice/polish")),
        [](VoiceStreamEvent) {}, texts);
  });
  const bool ended = running.wait_for(test_http::kRealWaitBound) == std::future_status::ready;
  // Opened before the assertion: a client stuck on the gate must be let go, or the future's
  // destructor would wait for it when the test returns early.
  endless->open();
  ASSERT_TRUE(ended) << "the error body was read past its limit";
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "500 with " + std::string(1000, 'e'));
}

}  // namespace
}  // namespace hesk::backend_client
