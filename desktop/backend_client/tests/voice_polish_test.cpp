/*
 * Checks how a voice recording is sent to the backend and how the answer is read, in three
 * settings. The form tests call polish_form and problem_transcribe_form without a network and
 * settle which parts go out, in what order and with what content. The log test talks to a loopback
 * server whose handler moves the client's own clock, so the logged delay is exact. The fixture
 * tests run against a fake backend program that plays named scripts and records requests. These
 * take polish_form, api_error_from_body and VoiceSseReader as their yardstick, so a wrong form or
 * event has to be caught by the direct tests of those functions.
 */
#include "desktop/backend_client/voice_polish.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "desktop/backend_client/api_error.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/backend_client/tests/voice_events.h"
#include "desktop/backend_client/voice_routes.h"
#include "support/http/error.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"
#include "testing/fake_backend_service/polish_scripts.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"

namespace hesk::backend_client {
namespace {

using support::http::MultipartPart;
using testing::describe;

// A WAV-like payload with the bytes a multipart encoder could trip over.
std::string tricky_wav() {
  std::string wav = "RIFF\x24\x00\x00\x00WAVEfmt ";
  static constexpr char kAwkward[] = "\0\r\n--boundary\r\n\xff\xfe";
  // The length is passed because the array starts with a NUL byte, at which a plain C string
  // append would stop. The minus one leaves out the terminator that the compiler adds.
  wav.append(kAwkward, sizeof(kAwkward) - 1);
  // 7 shares no factor with 256, so each run of 256 steps passes through every byte value once;
  // 4096 steps make 16 such rounds.
  for (int i = 0; i < 4096; ++i) wav += static_cast<char>(i * 7);
  return wav;
}

// The two confidences, 0.875 and 0.5, are exact in binary, so their JSON text can be compared
// letter for letter without rounding noise.
TranscriptMeta sample_meta() {
  TranscriptMeta meta;
  meta.enriched_transcript = "hello world";
  meta.confidence = 0.875;
  meta.mean_word_confidence = 0.5;
  meta.low_confidence_count = 1;
  meta.word_count = 2;
  meta.languages = {"en", "hi"};
  meta.model = "whisper-small";
  meta.provider = "local";
  meta.path = "gpu_worker";
  meta.duration_ms = 1500;
  meta.origin = TranscriptOrigin::DictationLocal;
  return meta;
}

// Sets each input that can add a part, which makes polish_form give its full list of nine. A new
// optional part belongs here too, or the order test and the byte-for-byte test will not cover it.
PolishInputs full_inputs() {
  PolishInputs inputs;
  inputs.wav = tricky_wav();
  inputs.client_trace = support::json::Value(support::json::Object{{"stages", support::json::Array{}}, {"v", 2}});
  inputs.target_app = "notes";
  inputs.client_run_id = "run-1";
  inputs.pre_transcript = "hello world";
  inputs.pre_transcript_meta = sample_meta();
  inputs.repair_mode = "preserve_recall";
  inputs.screen_context = "Dear team,\n";
  inputs.message_polish = true;
  return inputs;
}

std::vector<std::string> names(const std::vector<MultipartPart>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.push_back(part.name);
  return out;
}

// Gives the first part of that name, or null when there is none. The pointer leads into the given
// vector, so that vector must outlive it and stay unchanged.
const MultipartPart* find(const std::vector<MultipartPart>& parts, std::string_view name) {
  for (const auto& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

TEST(TranscriptMetaJson, WritesAllElevenKeysInOrder) {
  EXPECT_EQ(transcript_meta_json(sample_meta()),
            R"({"enriched_transcript":"hello world","confidence":0.875,"mean_word_confidence":0.5,)"
            R"("low_confidence_count":1,"word_count":2,"languages":["en","hi"],"model":"whisper-small",)"
            R"("provider":"local","path":"gpu_worker","duration_ms":1500,"origin":"dictation_local"})");
  // JSON has no way to write NaN or infinity, so both must come out as null instead of breaking
  // the document. The other fields keep their defaults, which shows that empty texts, zero counts
  // and an empty list are written and not left out.
  TranscriptMeta odd;
  odd.confidence = std::numeric_limits<double>::quiet_NaN();
  odd.mean_word_confidence = std::numeric_limits<double>::infinity();
  EXPECT_EQ(transcript_meta_json(odd),
            R"({"enriched_transcript":"","confidence":null,"mean_word_confidence":null,"low_confidence_count":0,)"
            R"("word_count":0,"languages":[],"model":"","provider":"","path":"","duration_ms":0,"origin":"unknown"})");
}

TEST(PolishForm, SendsEachFieldInOrderOnlyWhenItApplies) {
  auto all = polish_form(full_inputs());
  EXPECT_EQ(names(all),
            (std::vector<std::string>{"audio", "target_app", "client_run_id", "client_trace_json", "pre_transcript",
                                      "pre_transcript_meta", "repair_mode", "screen_context", "message_polish_mode"}));
  EXPECT_EQ(all[0].data, tricky_wav());
  EXPECT_EQ(all[0].file_name, "recording.wav");
  EXPECT_EQ(all[0].content_type, "audio/wav");
  // Starts at 1 because part 0 is the audio, the one part with a file name and a content type.
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_FALSE(all[i].file_name || all[i].content_type) << all[i].name << " must be a plain text field";
  }
  EXPECT_EQ(find(all, "client_trace_json")->data, R"({"stages":[],"v":2})");
  EXPECT_EQ(find(all, "pre_transcript_meta")->data, transcript_meta_json(sample_meta()));
  EXPECT_EQ(find(all, "message_polish_mode")->data, "true");

  // Each é takes two bytes in UTF-8, so this text has 600 characters in 1200 bytes. The expected
  // cut after 500 characters is therefore at byte 1000, which a limit counted in bytes would miss,
  // as it would keep just 250 characters.
  std::string e_acute_600;
  for (int i = 0; i < 600; ++i) e_acute_600 += "\xC3\xA9";
  struct Case {
    const char* name;
    std::function<void(PolishInputs&)> change;
    std::vector<std::string> expected_names;
    std::optional<std::string> screen_context;
  };
  // Absent and empty are different for the optional texts: an empty target_app or pre_transcript
  // still makes a part. Screen context has its own rule: it is cut to 500 characters first, and
  // then left out if the rest is blank. So 500 blanks followed by "text" send nothing, while "  hi
  // " goes out with its blanks. The second case also shows that a polish transcript may go without
  // its meta.
  const Case cases[] = {
      {"nothing given: no field at all", [](PolishInputs&) {}, {}, std::nullopt},
      {"an empty given text is still sent",
       [](PolishInputs& in) {
         in.target_app = "";
         in.pre_transcript = "";
       },
       {"target_app", "pre_transcript"},
       std::nullopt},
      {"600 characters of context send the first 500",
       [&](PolishInputs& in) { in.screen_context = e_acute_600; },
       {"screen_context"},
       e_acute_600.substr(0, 1000)},
      {"context of blanks and line breaks is left out",
       [](PolishInputs& in) { in.screen_context = "  \n\t \r\n "; },
       {},
       std::nullopt},
      {"only the first 500 characters are tested",
       [](PolishInputs& in) {
         in.screen_context = std::string(500, ' ');
         in.screen_context->append("text");
       },
       {},
       std::nullopt},
      {"context is not trimmed", [](PolishInputs& in) { in.screen_context = "  hi  "; }, {"screen_context"}, "  hi  "},
  };
  for (const Case& c : cases) {
    PolishInputs inputs;
    c.change(inputs);
    auto parts = polish_form(inputs);
    EXPECT_EQ(names(parts), c.expected_names) << c.name;
    const MultipartPart* context = find(parts, "screen_context");
    // Compares optionals, so a part that is missing and a part that is present but empty count as
    // different outcomes.
    EXPECT_EQ(context ? std::optional<std::string>(context->data) : std::nullopt, c.screen_context) << c.name;
  }
}

TEST(ProblemTranscribeForm, TheTranscriptAlwaysGoesWithItsMeta) {
  struct Case {
    const char* name;
    ProblemTranscribeInputs inputs;
    std::vector<std::string> expected_names;
  };
  // Text and meta sit together in one ProblemTranscript, so they are sent or left out as a pair,
  // even when the text is empty. An empty wav, on the other hand, makes no audio part.
  const Case cases[] = {
      {"everything: all four in order",
       {tricky_wav(), "run-7", ProblemTranscript{"it crashes", sample_meta()}},
       {"audio", "client_run_id", "pre_transcript", "pre_transcript_meta"}},
      {"a transcript without audio or run id",
       {"", std::nullopt, ProblemTranscript{"", sample_meta()}},
       {"pre_transcript", "pre_transcript_meta"}},
      {"no transcript: no meta either", {tricky_wav(), "run-7", std::nullopt}, {"audio", "client_run_id"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    auto parts = problem_transcribe_form(c.inputs);
    EXPECT_EQ(names(parts), c.expected_names) << c.name;
    // The content checks run just for parts that are there; whether a part should be there has
    // already been compared through the names above.
    if (const MultipartPart* audio = find(parts, "audio")) {
      EXPECT_EQ(audio->data, tricky_wav()) << c.name;
      EXPECT_EQ(audio->file_name, "problem-recording.wav") << c.name;
      EXPECT_EQ(audio->content_type, "audio/wav") << c.name;
    }
    if (const MultipartPart* meta = find(parts, "pre_transcript_meta")) {
      EXPECT_EQ(meta->data, transcript_meta_json(sample_meta())) << c.name;
      EXPECT_EQ(find(parts, "pre_transcript")->data, c.inputs.pre_transcript->text) << c.name;
    }
  }
}

TEST(VoicePolishLog, OneLineBeforeSendingAndOneWhenTheHeadArrives) {
  struct Case {
    const char* name;
    PolishInputs inputs;
    std::string start_line;
    std::string head_line;
  };
  PolishInputs given;
  given.wav = "RIFF";
  given.client_run_id = "run-9";
  // Counts for the start line: 5 letters, 2 blanks, 4 letters, 1 blank and 5 letters make 17
  // characters, though é brings the bytes to 18. The double blank must not add an empty word, so
  // pre_words is 3.
  given.pre_transcript = "h\xC3\xA9llo  wide world";
  given.pre_transcript_meta = sample_meta();
  // The log has to give the length that is sent, 500, and not the 600 characters given here.
  given.screen_context = std::string(600, 'c');
  given.target_app = "notes";
  const Case cases[] = {
      {"what is given", given,
       "[api] voice/polish request start run_id=run-9 wav_bytes=4 pre_transcript_present=true pre_chars=17 "
       "pre_words=3 pre_meta=true message_polish=false repair_mode=false screen_context_chars=500 "
       "target_app_present=true",
       "[api] voice/polish response headers run_id=run-9 status=202 Accepted after=1234ms "
       "pre_transcript_present=true wav_bytes=4"},
      {"nothing given", PolishInputs{},
       "[api] voice/polish request start run_id=none wav_bytes=0 pre_transcript_present=false pre_chars=0 "
       "pre_words=0 pre_meta=false message_polish=false repair_mode=false screen_context_chars=0 "
       "target_app_present=false",
       "[api] voice/polish response headers run_id=none status=202 Accepted after=1234ms "
       "pre_transcript_present=false wav_bytes=0"},
  };
  // The client and the server's handler share this clock. The handler moves it by 1234 ms while
  // the request is open, so "after=1234ms" comes out the same however fast the machine is.
  auto clock = std::make_shared<support::ManualClock>();
  test_http::LoopbackServer server;
  server.on("POST", std::string(kVoicePolishPath), [&](const test_http::RecordedRequest&) {
    clock->advance(std::chrono::milliseconds(1234));  // the backend takes its time to answer
    test_http::Reply reply =
        test_http::Reply::events({test_http::Step::send(test_http::sse_event(R"({"recording_id":"r"})", "done"))});
    // A success status other than 200, so the test also shows that such an answer is read as a
    // stream and that the log line carries the real status.
    reply.status = 202;
    return reply;
  });
  const support::http::HttpClient client({clock, std::make_shared<const support::Env>(support::Env::hermetic())});
  for (const Case& c : cases) {
    // A fresh recorder for each case keeps the lines of the case before out of the comparison
    // below.
    support::log::testing::ScopedRecordingLogger logs;
    auto done = stream_voice_polish(client, {server.url(), "s"}, c.inputs, [](VoiceStreamEvent) {});
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    std::vector<std::string> api_lines;
    for (const auto& event : logs.sink().events()) {
      // Other messages may be logged while the stream is read, so the list is narrowed to this
      // prefix at Info level. The exact comparison then fails on a missing, repeated or swapped
      // line.
      if (event.level == support::log::Level::Info && event.message.starts_with("[api] voice/polish")) {
        api_lines.push_back(event.message);
      }
    }
    EXPECT_EQ(api_lines, (std::vector<std::string>{c.start_line, c.head_line})) << c.name;
  }
}

// GoogleTest builds a new fixture object for each test, so each one starts its own fake, with no
// requests recorded and no script chosen by an earlier test. A test that controls time passes its
// clock to client(); the others leave it null.
class VoicePolishWithFake : public ::testing::Test {
 protected:
  VoicePolishWithFake() : fake_("polish-secret") {}

  support::http::HttpClient client(std::shared_ptr<support::Clock> clock = nullptr) const {
    return support::http::HttpClient(
        {std::move(clock), std::make_shared<const support::Env>(support::Env::hermetic())});
  }
  BackendEndpoint endpoint() const { return {fake_.base_url(), fake_.secret()}; }

  testing::FakeBackendProgram fake_;
};

TEST_F(VoicePolishWithFake, TheFormArrivesByteForByte) {
  ASSERT_TRUE(fake_.ok());
  const PolishInputs inputs = full_inputs();
  testing::EventLog events;
  VoiceResult result = stream_voice_polish(client(), endpoint(), inputs, events.observer());
  ASSERT_TRUE(result) << result.error();

  auto received = fake_.received();
  // Exactly one request: a silent second attempt would send the recording twice.
  ASSERT_EQ(received.size(), 1u);
  const testing::FakeRequest& request = received[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/voice/polish");
  EXPECT_EQ(request.header("Authorization"), "Bearer polish-secret");
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  // The boundary is chosen by the client, so just the fixed start of the header can be compared.
  EXPECT_TRUE(request.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  // The form is built again from the same inputs as the reference. The fake reports a missing file
  // name or content type as an empty text, hence the value_or("") below.
  const auto sent = polish_form(inputs);
  ASSERT_EQ(request.parts.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(request.parts[i].name, sent[i].name) << i;
    EXPECT_EQ(request.parts[i].file_name, sent[i].file_name.value_or("")) << sent[i].name;
    EXPECT_EQ(request.parts[i].content_type, sent[i].content_type.value_or("")) << sent[i].name;
    EXPECT_EQ(request.parts[i].content, sent[i].data) << sent[i].name;
  }
}

TEST_F(VoicePolishWithFake, EachScriptedStreamReadsAsItsBytesDo) {
  ASSERT_TRUE(fake_.ok());
  for (const auto& script : fake_backend::polish_scripts()) {
    // Failed statuses and trickling streams have tests of their own below; a trickling body would
    // also hold up this loop, which uses no manual clock.
    if (script.status != 200 || script.trickle) continue;
    fake_.use_polish_script(script.name);
    testing::EventLog events;
    VoiceResult result = stream_voice_polish(client(), endpoint(), full_inputs(), events.observer());

    // What the same bytes give when fed to the reader in one piece.
    std::vector<VoiceStreamEvent> expected_events;
    VoiceSseReader reader([&](VoiceStreamEvent e) { expected_events.push_back(std::move(e)); });
    reader.feed(script.body());
    VoiceResult expected = std::move(reader).finish();

    if (script.name == "invalid_utf8") {
      // Which lines share the bad line's chunk depends on the network; the outcome does not.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), expected.error());
      continue;
    }
    EXPECT_EQ(describe(events.events()), describe(expected_events)) << script.name;
    // Must be an assertion that stops the test, because the branches below read the value or the
    // error of both results according to this one.
    ASSERT_EQ(result.has_value(), expected.has_value()) << script.name;
    if (result) {
      EXPECT_EQ(*result, *expected) << script.name;
    } else {
      EXPECT_EQ(result.error(), expected.error()) << script.name;
    }
  }
}

TEST_F(VoicePolishWithFake, AnOddlyCutStreamGivesTheNormalEvents) {
  ASSERT_TRUE(fake_.ok());
  testing::EventLog normal;
  ASSERT_TRUE(stream_voice_polish(client(), endpoint(), full_inputs(), normal.observer()));
  fake_.use_polish_script("odd_chunks");
  testing::EventLog odd;
  ASSERT_TRUE(stream_voice_polish(client(), endpoint(), full_inputs(), odd.observer()));
  // The first stream ran before any script was chosen, so it shows the fake's default answer. The
  // count makes sure that the comparison below is not between two empty or shortened lists.
  EXPECT_EQ(normal.size(), 6u);
  EXPECT_EQ(describe(odd.events()), describe(normal.events()));
}

TEST_F(VoicePolishWithFake, AFailedStatusGivesOneErrorEventAndTheApiErrorText) {
  ASSERT_TRUE(fake_.ok());
  struct Case {
    const char* script;
    int status;
    std::optional<bool> retryable;
  };
  // The 401 answer has a JSON body and gives a definite retryable flag. The HTML body of the 500
  // answer offers no such field, so the flag must stay unset and not turn into false.
  const Case cases[] = {{"status_401_json", 401, false}, {"status_500_html", 500, std::nullopt}};
  for (const Case& c : cases) {
    fake_.use_polish_script(c.script);
    const std::string body = fake_backend::find_polish_script(c.script)->body();
    const ApiError api = api_error_from_body("voice/polish", static_cast<std::uint16_t>(c.status), body);
    testing::EventLog events;
    VoiceResult result = stream_voice_polish(client(), endpoint(), full_inputs(), events.observer());
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error(), api.display()) << c.script;
    // The run_id of the 401 body is a number, so it is none.
    VoiceStreamError expected{api.display(), std::nullopt, std::nullopt, api.code(), body, c.retryable, std::nullopt};
    // On a failed status the observer gets one event whose message equals the returned error, with
    // the raw body as its diagnostic. Code that listens to events alone thus learns of the failure
    // too.
    EXPECT_EQ(describe(events.events()), describe(std::vector<VoiceStreamEvent>{expected})) << c.script;
  }
}

TEST_F(VoicePolishWithFake, ASavedRecordingGoesAloneWithMessagePolishOff) {
  ASSERT_TRUE(fake_.ok());
  VoiceResult result = polish_saved_wav(client(), endpoint(), "RIFFdata");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->recording_id, "rec-1");
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u);
  // A single part means that message_polish_mode is absent, which is how polish_form expresses
  // that message polish is off.
  ASSERT_EQ(received[0].parts.size(), 1u);
  EXPECT_EQ(received[0].parts[0].name, "audio");
  EXPECT_EQ(received[0].parts[0].content, "RIFFdata");
}

TEST_F(VoicePolishWithFake, AStreamSlowerThanTheTimeOutEndsAsAStreamError) {
  ASSERT_TRUE(fake_.ok());
  fake_.use_polish_script("slow");
  auto clock = std::make_shared<support::ManualClock>();
  testing::EventLog events;
  // The call blocks until the stream ends, so it runs on its own thread. The future is declared
  // after the clock and the event log because its destructor waits for that thread, which still
  // uses both.
  auto running = std::async(std::launch::async, [&] {
    return stream_voice_polish(client(clock), endpoint(), full_inputs(), events.observer());
  });
  // Both events of the slow script arrive; the body then only trickles.
  ASSERT_TRUE(events.wait_for(2, testing::kRealBound));
  // Moved only after two events have arrived: by then the request is under way and its time limit
  // is running. Moving the clock before the start would shift the start as well, and the limit
  // would not be reached.
  clock->advance(kVoicePolishTimeout);
  ASSERT_EQ(running.wait_for(testing::kRealBound), std::future_status::ready);
  VoiceResult result = running.get();
  ASSERT_FALSE(result);
  // The limit covers the whole exchange, hence the Total phase. As the response had already begun,
  // the text starts with "stream error: " and not with the request failure prefix that the next
  // test expects.
  const auto timeout = support::http::HttpError::timeout(fake_.base_url() + std::string(kVoicePolishPath),
                                                         support::http::TimeoutPhase::Total, kVoicePolishTimeout);
  EXPECT_EQ(result.error(), "stream error: " + timeout.display());
}

TEST(VoicePolish, NoAnswerIsARequestFailure) {
  test_http::RefusedPort refused;
  support::http::HttpClient client({nullptr, std::make_shared<const support::Env>(support::Env::hermetic())});
  testing::EventLog events;
  VoiceResult result = stream_voice_polish(client, {refused.url(), "s"}, full_inputs(), events.observer());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("glossmere request failed: ")) << result.error();
  EXPECT_NE(result.error().find("127.0.0.1"), std::string::npos) << result.error();
  // Without an answer the failure comes back through the result alone; a failed status, in
  // contrast, also gives an error event.
  EXPECT_EQ(events.size(), 0u);
}

}  // namespace
}  // namespace hesk::backend_client
