// Every request goes to the loopback fake of the speech service; every deadline fires on a
// ManualClock moved by the test. Real waits only bound events that do happen.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "asr-cloud/deepinfra.h"
#include "support/log/testing/recording_sink.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"
#include "testing/http_server/silent_listener.h"

namespace asr_cloud {
namespace {

using namespace std::chrono_literals;
using test_http::Reply;

constexpr auto kRealBound = test_http::kRealWaitBound;

// The length 46 is passed because the bytes hold NULs. Built from the bare literal, the string
// would end at the first NUL, after five characters. The upload test compares the received audio
// part with this same value.
std::string tiny_wav() {
  std::string wav(
      "RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x02\0\0\0\x34\x12", 46);
  return wav;
}

// gtest builds a new fixture object for each test, so scripted replies, request counts and clock
// time don't carry over. Tests whose answer comes by itself use send(). Tests that must move the
// clock or cancel use send_in_background() and then joined().
class Transcribe : public ::testing::Test {
 protected:
  // Each call builds a new client from a hermetic environment, so a key set on the developer's
  // machine has no effect. The key is padded with two spaces on both sides, and the service still
  // has to receive "Bearer k-123", so each request through here also covers the trimming. Passing
  // ca_file() is what makes the client accept the fake's certificate.
  std::shared_ptr<const DeepInfraClient> client_for(std::string endpoint, std::string key = "k-123") {
    support::Env env = support::Env::hermetic();
    env.set("DEEPINFRA_API_KEY", "  " + key + "  ");
    auto made = make_deepinfra_client(
        {clock, std::make_shared<const support::Env>(env), DeepInfraSettings{std::move(endpoint), service.ca_file()}});
    if (!made) ADD_FAILURE() << made.error();
    return made ? *made : nullptr;
  }

  // Blocks the test's own thread until the request ends. Nothing can advance the manual clock
  // meanwhile, so use it just for requests that end without a deadline.
  TranscribeResult send(std::string key = "k-123") {
    return transcribe_deepinfra(*client_for(service.endpoint(), std::move(key)), tiny_wav());
  }

  // Runs the request on the pool so the test can move the clock meanwhile.
  support::JoinHandle<TranscribeResult> send_in_background(std::string endpoint) {
    return transcribe_deepinfra_async(client_for(std::move(endpoint)), tiny_wav(), pool);
  }

  // Waits on the real steady clock, because the manual one stands still unless a test moves it and
  // could not bound a stuck request.
  static TranscribeResult joined(support::JoinHandle<TranscribeResult>& handle) {
    auto result = handle.join_until(std::chrono::steady_clock::now() + kRealBound);
    if (!result) {
      ADD_FAILURE() << "the request did not end: " << result.error().display();
      // The failure is already recorded above. This value just gives the caller a result to go on
      // with.
      return std::unexpected(SpeechServiceError::unreadable_response("did not end"));
    }
    return std::move(*result);
  }

  // Shared with each client made by client_for(), so advancing it here moves the deadlines of
  // requests already running. Members are destroyed in reverse order: the pool goes first, before
  // the service and this reference to the clock.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  // The same key as the default in client_for() and send(). Change them together, or requests with
  // the default key are refused.
  test_cloud_asr::FakeCloudAsr service{"k-123"};
  support::BlockingPool pool;
};

// Follows one request both ways: the reply must come back field for field, and the recorded upload
// must have the expected method, path, key and parts in this order.
TEST_F(Transcribe, SendsTheUploadWithTheKeyAndReturnsTheTextUntouched) {
  // The spaces and the newline would be lost if the client trimmed the text. 1520.5 has an exact
  // float value, so comparing it with == below is sound.
  service.answer_transcript("  namaste duniya \n", "hi", 1520.5f);
  auto reply = send();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (DeepInfraResponse{"  namaste duniya \n", "hi", 1520.5f}));

  // Checked before the recorded request is opened, so a refused upload fails with the service's
  // reasons in the message. The size checks use ASSERT because the indexing after them needs those
  // elements to exist.
  ASSERT_EQ(service.accepted(), 1u) << "refused: " << testing::PrintToString(service.refusals());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/inference/openai/whisper-large-v3-turbo");
  EXPECT_EQ(request.header("Authorization"), "Bearer k-123");
  ASSERT_EQ(request.parts.size(), 3u);
  EXPECT_EQ(request.parts[0].name, "audio");
  EXPECT_EQ(request.parts[0].file_name, "dictation.wav");
  EXPECT_EQ(request.parts[0].content_type, "audio/wav");
  EXPECT_EQ(request.parts[0].content, tiny_wav());
  EXPECT_EQ(request.parts[1].name, "language");
  EXPECT_EQ(request.parts[1].content, "hi");
  EXPECT_EQ(request.parts[2].name, "task");
  EXPECT_EQ(request.parts[2].content, "transcribe");
}

// The status is 200 in each row and just the body differs. A row with an expected response must
// match it whole. A row without one must give UnreadableResponse, with the fixed opening and then
// error_part somewhere in the sentence.
TEST_F(Transcribe, SuccessfulBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<DeepInfraResponse> expected;  // none: the unreadable-response sentence
    std::string error_part;
  };
  // A null field and an absent one both give nullopt, and an empty text is still a success. The
  // integer 1500 must be read as 1500.0f. In the last two rows error_part repeats the end of the
  // fixed opening, so the parser's own wording for broken JSON is left open.
  const Case cases[] = {
      {"language null", R"({"text":"hi there","language":null,"input_length_ms":null})",
       DeepInfraResponse{"hi there", std::nullopt, std::nullopt}, ""},
      {"only text, extra keys ignored", R"({"segments":[],"text":"","duration":3})",
       DeepInfraResponse{"", std::nullopt, std::nullopt}, ""},
      {"whole-number length", R"({"text":"a","input_length_ms":1500})", DeepInfraResponse{"a", std::nullopt, 1500.0f},
       ""},
      {"no text", R"({"language":"hi"})", std::nullopt, "missing field `text`"},
      {"text not a string", R"({"text":5})", std::nullopt, "invalid type"},
      {"not JSON", "<html>ok</html>", std::nullopt, "invalid DeepInfra transcription response: "},
      {"empty body", "", std::nullopt, "invalid DeepInfra transcription response: "},
  };
  for (const Case& c : cases) {
    service.answer(Reply::json(c.body, 200));
    auto reply = send();
    if (c.expected) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(*reply, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().kind(), SpeechServiceErrorKind::UnreadableResponse) << c.name;
      const std::string text = reply.error().display();
      // rfind with position 0 can match at index 0 alone, so this is a starts-with test that
      // doesn't search the rest of the text.
      EXPECT_EQ(text.rfind("The speech service returned an unreadable response: invalid DeepInfra "
                           "transcription response: ",
                           0),
                0u)
          << c.name << ": " << text;
      EXPECT_NE(text.find(c.error_part), std::string::npos) << c.name << ": " << text;
    }
  }
}

// The status picks the sentence, and the body counts just for the "rejected the audio" ones. 401,
// 403, 429, 500 and 599 give fixed sentences that drop the body, while 300, 400, 404, 413 and 422
// append what was read from it.
TEST_F(Transcribe, ErrorStatusesAndTheirMessages) {
  struct Case {
    const char* name;
    Reply reply;
    std::string display;
  };
  // Sent with both 401 and 422, which shows that the status decides whether the user sees it.
  const std::string detail = R"({"detail":"the key or the audio is wrong"})";
  // For a JSON object the first of error, detail and message is taken, so
  // {"message":"m","detail":"d","error":"e"} gives "e". A string under such a key is shown bare
  // and other values as compact JSON. With none of the keys the whole body is compacted, as in
  // {"other":1}. A body that is itself a JSON string keeps its quotes. Plain text is trimmed, and
  // the byte FF becomes the three bytes of U+FFFD. An empty body leaves the sentence ending after
  // the colon.
  const Case cases[] = {
      {"401 discards the detail", Reply::json(detail, 401),
       "The speech service rejected the configured key (HTTP 401) — set a valid key and try again."},
      {"403", Reply::text("forbidden", 403),
       "The speech service rejected the configured key (HTTP 403) — set a valid key and try again."},
      {"422 keeps the detail", Reply::json(detail, 422),
       "The speech service rejected the audio (HTTP 422): the key or the audio is wrong"},
      {"413 plain text, trimmed", Reply::text("  \n payload too large \t ", 413),
       "The speech service rejected the audio (HTTP 413): payload too large"},
      {"400 error object as compact JSON", Reply::json(R"({"error": {"code": 7, "why": "x"}})", 400),
       R"(The speech service rejected the audio (HTTP 400): {"code":7,"why":"x"})"},
      {"error comes before detail and message", Reply::json(R"({"message":"m","detail":"d","error":"e"})", 400),
       "The speech service rejected the audio (HTTP 400): e"},
      {"detail comes before message", Reply::json(R"({"message":"m","detail":"d"})", 400),
       "The speech service rejected the audio (HTTP 400): d"},
      {"message", Reply::json(R"({"message":"m"})", 400), "The speech service rejected the audio (HTTP 400): m"},
      {"detail list as compact JSON", Reply::json(R"({"detail": [ {"loc": ["audio"]} ]})", 422),
       R"(The speech service rejected the audio (HTTP 422): [{"loc":["audio"]}])"},
      {"object without the keys", Reply::json(R"({"other": 1})", 400),
       R"(The speech service rejected the audio (HTTP 400): {"other":1})"},
      {"JSON that is not an object", Reply::json(R"( [1, 2] )", 400),
       "The speech service rejected the audio (HTTP 400): [1,2]"},
      {"a JSON string", Reply::json(R"("quoted")", 400),
       R"(The speech service rejected the audio (HTTP 400): "quoted")"},
      {"invalid UTF-8 replaced", Reply::text("bad \xff body", 400),
       "The speech service rejected the audio (HTTP 400): bad \xEF\xBF\xBD body"},
      {"empty body", Reply::empty(404), "The speech service rejected the audio (HTTP 404): "},
      {"429", Reply::json(R"({"detail":"slow down"})", 429), "The speech service is busy — try again in a moment."},
      {"500", Reply::text("boom", 500), "The speech service hit an internal error (HTTP 500) — try again."},
      {"599", Reply::text("boom", 599), "The speech service hit an internal error (HTTP 599) — try again."},
      {"300 is not success", Reply::text("choices", 300), "The speech service rejected the audio (HTTP 300): choices"},
  };
  for (const Case& c : cases) {
    service.answer(c.reply);
    auto reply = send();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().display(), c.display) << c.name;
  }
}

// Builds its own service and client because the fixture's service is tied to another key. One
// client serves all rows, and each reply carries the key in a different place.
TEST(TranscribeErrorBodies, AKeyTheServiceEchoesNeverReachesTheErrorTextOrTheLog) {
  const std::string key = "di7Qx93LmZpT0aVb4Kw";  // not key-shaped: only knowing it masks it
  test_cloud_asr::FakeCloudAsr service(key);
  auto clock = std::make_shared<support::ManualClock>();
  support::Env env = support::Env::hermetic();
  env.set("DEEPINFRA_API_KEY", key);
  auto client = make_deepinfra_client(
      {clock, std::make_shared<const support::Env>(env), DeepInfraSettings{service.endpoint(), service.ca_file()}});
  ASSERT_TRUE(client) << client.error();

  struct Case {
    const char* name;
    Reply reply;
    std::string display;  // what the user reads instead
  };
  // The raw strings are closed and reopened around the key to splice it into the JSON. Where the
  // body is dropped, as with 401 and 500, the key goes with it. Where the body is shown, just the
  // key is replaced, so the words around "[redacted]" must survive. The last row sends a string
  // where a number belongs, to draw the value into the parser's message. Its empty display means
  // that the exact sentence is not compared.
  const Case cases[] = {
      {"401 quoting the key", Reply::json(R"({"detail":"Incorrect API key provided: )" + key + R"("})", 401),
       "The speech service rejected the configured key (HTTP 401) — set a valid key and try again."},
      {"500 quoting the request", Reply::text("upstream failed for Bearer " + key, 500),
       "The speech service hit an internal error (HTTP 500) — try again."},
      {"422 detail quoting the key", Reply::json(R"({"detail":"key )" + key + R"( may not upload"})", 422),
       "The speech service rejected the audio (HTTP 422): key [redacted] may not upload"},
      {"400 error object quoting the key", Reply::json(R"({"error":{"token":")" + key + R"(","why":"x"}})", 400),
       R"(The speech service rejected the audio (HTTP 400): {"token":"[redacted]","why":"x"})"},
      {"413 plain text quoting the key", Reply::text(" too large for " + key + " \n", 413),
       "The speech service rejected the audio (HTTP 413): too large for [redacted]"},
      {"200 whose field the parser quotes", Reply::json(R"({"text":"a","input_length_ms":")" + key + R"("})", 200), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and before the request, so the events checked below belong to this
    // row's request.
    support::log::testing::ScopedRecordingLogger logs;
    service.answer(c.reply);
    auto reply = transcribe_deepinfra(**client, tiny_wav());
    ASSERT_FALSE(reply);
    const std::string display = reply.error().display();
    EXPECT_EQ(display.find(key), std::string::npos) << display;
    if (!c.display.empty()) {
      EXPECT_EQ(display, c.display);
    }
    // Message and fields are searched separately, since a key could be logged as a field value
    // while the message stays free of it.
    for (const support::log::LogEvent& event : logs.sink().events()) {
      EXPECT_EQ(event.message.find(key), std::string::npos) << event.message;
      for (const support::log::Field& field : event.fields) {
        EXPECT_EQ(field.value.find(key), std::string::npos) << field.key << "=" << field.value;
      }
    }
  }
}

// The fake accepts "k-123", so this key draws its 401. Comparing the whole refusal list also rules
// out a second entry or another reason.
TEST_F(Transcribe, AKeyTheServiceRefusesIsRejected) {
  auto reply = send("k-wrong");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), SpeechServiceError::key_rejected(401));
  EXPECT_EQ(service.refusals(), std::vector<std::string>{"key"});
}

// The order matters: the request must have arrived and its deadline must be registered on the
// clock before time moves. Otherwise the advance could come first, and the deadline would be
// counted from the later time.
TEST_F(Transcribe, AServiceThatNeverAnswersTimesOutAfterThirtySeconds) {
  auto hang = service.hang();
  auto handle = send_in_background(service.endpoint());
  ASSERT_TRUE(hang->wait_arrivals(1));
  // Connected: only the 30-second deadline is left.
  ASSERT_TRUE(clock->wait_for_waiters(1, kRealBound));
  // 29 s and 999 ms make 29.999 s, just short of the deadline. The 1 ms further down reaches
  // exactly 30 s.
  clock->advance(29s);
  clock->advance(999ms);
  EXPECT_FALSE(handle.is_finished());

  clock->advance(1ms);
  auto reply = joined(handle);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(),
            "The speech service didn't respond within 30s — check your connection and try again.");
  // The held reply is still closed here, so the result came from the deadline and not from an
  // answer. It is opened only after this check.
  EXPECT_FALSE(hang->is_open()) << "the client gave up on its own";
  hang->open();
}

// The connect deadline ends this request, at 9 s + 1 s = 10 s. The error still says 30, so the
// user reads the same sentence for both deadlines.
TEST_F(Transcribe, AConnectionNotMadeWithinTenSecondsIsTheThirtySecondTimeout) {
  test_http::SilentListener silent;  // accepts, but the TLS handshake never completes
  auto handle = send_in_background(silent.url({}, "https"));
  ASSERT_TRUE(silent.wait_accepted(1));
  ASSERT_TRUE(clock->wait_for_waiters(2, kRealBound));  // the connect and the total deadline
  clock->advance(9s);
  EXPECT_FALSE(handle.is_finished());
  clock->advance(1s);
  auto reply = joined(handle);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), SpeechServiceError::timeout(30));
}

// Refused by this machine itself: the sentence names the address, not the internet.
TEST_F(Transcribe, ARefusedPortOnThisMachineIsNotAnswering) {
  // Supplies a loopback port that refuses connections. The address built from it is both the
  // endpoint and the expected text, so the sentence must repeat it unchanged.
  test_http::RefusedPort refused;
  const std::string address = "https://127.0.0.1:" + std::to_string(refused.port());
  auto reply = transcribe_deepinfra(*client_for(address), tiny_wav());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), SpeechServiceError::not_answering(address));
  EXPECT_EQ(reply.error().kind(), SpeechServiceErrorKind::Unreachable);
  EXPECT_EQ(reply.error().display(),
            "The speech service at " + address + " is not answering — check that it is running, then try again.");
  EXPECT_TRUE(reply.error().is_transient());
}

// Both endpoints are on this machine, yet the expected error is the general unreachable() one.
// Naming the address as not answering is kept for refused connections; here something did accept
// the connection.
TEST_F(Transcribe, ATlsFailureIsUnreachableAndWorthASecondTry) {
  struct Case {
    const char* name;
    std::function<TranscribeResult()> send;
  };
  test_http::LoopbackServer plain;  // speaks no TLS at all
  // Each row carries its own call because the clients differ. The first leaves out the CA file, so
  // the fake's certificate has nothing to vouch for it. The second trusts the fake's CA but talks
  // to a server without TLS.
  const Case cases[] = {
      {"a certificate the client does not trust",
       [&] {
         support::Env env = support::Env::hermetic();
         env.set("DEEPINFRA_API_KEY", "k-123");
         auto made = make_deepinfra_client(
             {clock, std::make_shared<const support::Env>(env), DeepInfraSettings{service.endpoint(), std::nullopt}});
         EXPECT_TRUE(made) << made.error();
         return transcribe_deepinfra(**made, tiny_wav());
       }},
      {"a handshake the server does not answer in TLS",
       [&] {
         return transcribe_deepinfra(*client_for("https://127.0.0.1:" + std::to_string(plain.port())), tiny_wav());
       }},
  };
  for (const Case& c : cases) {
    auto reply = c.send();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), SpeechServiceError::unreachable()) << c.name << ": " << reply.error();
    EXPECT_TRUE(reply.error().is_transient()) << c.name;
  }
  // Checked once after both rows: no request got as far as being accepted by the fake service.
  EXPECT_EQ(service.accepted(), 0u);
}

// The opening "DeepInfra request failed: " tells this apart from a complete body that doesn't
// parse, which has the same kind but opens with "invalid DeepInfra transcription response: ".
TEST_F(Transcribe, ABodyCutShortIsAFailedRequest) {
  service.answer(Reply::cut_short(R"({"text":"half)", 400));
  auto reply = send();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), SpeechServiceErrorKind::UnreadableResponse);
  EXPECT_EQ(reply.error().text().rfind("DeepInfra request failed: ", 0), 0u) << reply.error();
  EXPECT_FALSE(reply.error().is_transient());
}

// Waiting for the arrival makes sure that a running request is cancelled and not one still queued
// in the pool. The clock is not moved and the reply stays held until after the join, so neither a
// deadline nor an answer can end the request.
TEST_F(Transcribe, CancellingTheTaskEndsTheRequest) {
  auto hang = service.hang();
  auto handle = send_in_background(service.endpoint());
  ASSERT_TRUE(hang->wait_arrivals(1));
  handle.cancel();
  auto reply = joined(handle);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), SpeechServiceErrorKind::UnreadableResponse) << reply.error();
  hang->open();
}

// Calls the mapping directly with hand-built errors, which reaches cases such as a read timeout
// without a server or a clock.
TEST(SpeechServiceErrorFromHttp, ClassifiesTheClientsFailures) {
  namespace http = support::http;
  struct Case {
    const char* name;
    http::HttpError error;
    std::string display;
  };
  const std::string url = "https://speech.test/v1/x";
  const Case cases[] = {
      {"total timeout", http::HttpError::timeout(url, http::TimeoutPhase::Total, 30s),
       "The speech service didn't respond within 30s — check your connection and try again."},
      {"connect timeout", http::HttpError::timeout(url, http::TimeoutPhase::Connect, 10s),
       "The speech service didn't respond within 30s — check your connection and try again."},
      {"read timeout", http::HttpError::timeout(url, http::TimeoutPhase::Read, 5s),
       "The speech service didn't respond within 30s — check your connection and try again."},
      {"connect", http::HttpError::connect(url, "Connection refused"),
       "Couldn't reach the speech service — check your internet connection and try again."},
      {"connect on this machine", http::HttpError::connect("http://localhost:8080/v1/x", "Connection refused"),
       "The speech service at http://localhost:8080 is not answering — check that it is running, then try again."},
      {"tls on this machine", http::HttpError::tls("https://127.0.0.1:8443/v1/x", "wrong version number"),
       "Couldn't reach the speech service — check your internet connection and try again."},
      {"tls", http::HttpError::tls(url, "certificate verify failed"),
       "Couldn't reach the speech service — check your internet connection and try again."},
      {"other", http::HttpError::other(url, "closed"),
       "The speech service returned an unreadable response: DeepInfra request failed: " +
           http::HttpError::other(url, "closed").display()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speech_service_error_from_http(c.error).display(), c.display) << c.name;
  }
}

}  // namespace
}  // namespace asr_cloud
