/*
 * Checks VoiceSseReader, which turns pieces of an SSE body into events and one final result. The
 * helpers feed a list of pieces, collect the events as they come and then ask for the result. The
 * table fixes how lines are understood when the whole body arrives at once; later tests cut the
 * same bytes in different places and expect no change. The last ones cover what ends a read early:
 * invalid UTF-8, an overlong line and a transport error, each of which also discards a done that
 * was already received.
 */
#include "desktop/backend_client/voice_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/backend_client/tests/voice_events.h"
#include "support/log/testing/recording_sink.h"
#include "testing/fake_backend_service/polish_scripts.h"

namespace hesk::backend_client {
namespace {

using testing::describe;

// Both outcomes of one read are kept because they can disagree: events may hold a done while
// result is an error.
struct Read {
  std::vector<VoiceStreamEvent> events;
  VoiceResult result;
};

// Feeds the pieces in order and stops as soon as feed returns false, the sign that the reader
// takes no more. finish is still called then, since it hands over the reason. It consumes the
// reader, so it comes last.
Read read_pieces(const std::vector<std::string>& pieces, std::size_t max_line = kMaxSseLineBytes) {
  std::vector<VoiceStreamEvent> events;
  VoiceSseReader reader([&](VoiceStreamEvent event) { events.push_back(std::move(event)); }, max_line);
  for (const std::string& piece : pieces) {
    if (!reader.feed(piece)) break;
  }
  VoiceResult result = std::move(reader).finish();
  return {std::move(events), std::move(result)};
}

Read read_body(const std::string& body) { return read_pieces({body}); }

// Puts both outcomes into one text, so that a mismatch prints readably and a done cannot equal an
// error.
std::string result_text(const VoiceResult& result) {
  if (!result) return "error: " + result.error();
  return "done: " + describe(VoiceStreamEvent(*result));
}

// Leaves the other fields at their defaults. A case that expects this value therefore also proves
// that wrongly typed fields in its input were dropped.
VoiceDone done_with_id(std::string id) {
  VoiceDone done;
  done.recording_id = std::move(id);
  return done;
}

constexpr const char* kNoDone = "SSE stream ended without a `done` event";

TEST(VoiceSseReader, LinesBecomeEventsAndOneResult) {
  VoiceDone rich = done_with_id("r1");
  rich.transcript = "t";
  rich.polished = "p";
  rich.model_used = "m";
  rich.confidence = 1.0;
  rich.examples_used = 5;
  rich.audio_id = "a";
  rich.source = "s";
  rich.target_app = "app";
  rich.output_language = "de";
  rich.enriched_transcript = "e";
  rich.transcribe_ms = 1;
  rich.embed_ms = 2;
  rich.retrieve_ms = 3;
  rich.polish_ms = 4;
  rich.total_ms = 10;

  VoiceDone low_bits = done_with_id("r2");
  low_bits.examples_used = 1;  // 2^32 + 1 keeps its low 32 bits
  low_bits.confidence = 0.5;

  // In order: message, run id, audio id, error code, diagnostic, retryable, owned_by_tolvane. The
  // last two are optional flags, so false here differs from the unset ones in bare_error.
  VoiceStreamError full_error{"boom", "run-1", "aud-1", "E1", "trace", true, false};
  VoiceStreamError bare_error{"late",       std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt};

  struct Case {
    const char* name;
    std::string body;
    std::vector<VoiceStreamEvent> events;
    VoiceResult result;
  };
  // An event name holds for the following data lines until a blank line or another name. Without a
  // known name the object's keys decide: recording_id is looked at first, and a token goes before
  // a message. For the result, the last done beats any error event, even a later one; with errors
  // alone the last message counts; with neither it is kNoDone. A number that does not fit its
  // field falls back to the default, except that examples_used keeps its low 32 bits.
  const std::vector<Case> cases = {
      {"a status with only a phase",
       "event: status\ndata: {\"phase\":\"polishing\"}\n\n",
       {VoiceStatus{"polishing", std::nullopt}},
       std::unexpected(kNoDone)},
      {"a status transcript that is not text",
       "event: status\ndata: {\"phase\":\"p\",\"transcript\":3}\n",
       {VoiceStatus{"p", std::nullopt}},
       std::unexpected(kNoDone)},
      {"two data lines under one name are two events",
       "event: token\ndata: {\"token\":\"Hel\"}\ndata: {\"token\":\"lo\"}\n\n",
       {VoiceToken{"Hel"}, VoiceToken{"lo"}},
       std::unexpected(kNoDone)},
      {"a blank line clears the name",
       "event: token\n\ndata: {\"phase\":\"x\"}\n",
       {VoiceStatus{"x", std::nullopt}},
       std::unexpected(kNoDone)},
      {"fields without the blank after the colon are ignored",
       "event:token\ndata:{\"token\":\"a\"}\nevent: token\ndata:{\"token\":\"b\"}\n",
       {},
       std::unexpected(kNoDone)},
      {"comments, ids and retries are ignored",
       ": hi\nid: 4\nretry: 10\ndata: {\"token\":\"a\"}\n",
       {VoiceToken{"a"}},
       std::unexpected(kNoDone)},
      {"CR LF reads like LF",
       "event: token\r\ndata: {\"token\":\"a\"}\r\n\r\ndata: {\"phase\":\"b\"}\r\n",
       {VoiceToken{"a"}, VoiceStatus{"b", std::nullopt}},
       std::unexpected(kNoDone)},
      {"the name is trimmed",
       "event:   done  \ndata: {\"recording_id\":\"r2\",\"examples_used\":4294967297,"
       "\"confidence\":0.5}\n",
       {low_bits},
       low_bits},
      {"[DONE] does not end the read",
       "data: [DONE]\ndata: {\"token\":\"after\"}\n",
       {VoiceToken{"after"}},
       std::unexpected(kNoDone)},
      {"every field of a done record",
       "event: done\ndata: {\"recording_id\":\"r1\",\"transcript\":\"t\",\"polished\":\"p\",\"model_used\":\"m\","
       "\"confidence\":1,\"examples_used\":5,\"audio_id\":\"a\",\"source\":\"s\",\"target_app\":\"app\","
       "\"output_language\":\"de\",\"enriched_transcript\":\"e\",\"extra\":[1],\"latency_ms\":{\"transcribe\":1,"
       "\"embed\":2,\"retrieve\":3,\"polish\":4,\"total\":10}}\n",
       {rich},
       rich},
      {"wrong types give the fallbacks",
       "event: done\ndata: {\"recording_id\":\"r3\",\"transcript\":1,\"confidence\":\"high\",\"examples_used\":-2,"
       "\"audio_id\":false,\"latency_ms\":{\"transcribe\":1.5,\"embed\":18446744073709551615,\"total\":\"9\"}}\n",
       {done_with_id("r3")},
       done_with_id("r3")},
      {"a fraction of examples counts as none",
       "event: done\ndata: {\"recording_id\":\"r4\",\"examples_used\":2.5,\"latency_ms\":[1]}\n",
       {done_with_id("r4")},
       done_with_id("r4")},
      {"a done without a text recording_id is ignored",
       "event: done\ndata: {\"recording_id\":7}\n",
       {},
       std::unexpected(kNoDone)},
      {"done then error: the done wins",
       "event: done\ndata: {\"recording_id\":\"r5\"}\n\nevent: error\ndata: {\"message\":\"late\"}\n",
       {done_with_id("r5"), bare_error},
       done_with_id("r5")},
      {"the last of two dones wins",
       "event: done\ndata: {\"recording_id\":\"a\"}\nevent: done\ndata: {\"recording_id\":\"b\"}\n",
       {done_with_id("a"), done_with_id("b")},
       done_with_id("b")},
      {"only errors: the last message",
       "event: error\ndata: {\"message\":\"first\"}\nevent: error\ndata: {\"message\":\"boom\",\"run_id\":\"run-1\","
       "\"audio_id\":\"aud-1\",\"error_code\":\"E1\",\"diagnostic\":\"trace\",\"retryable\":true,"
       "\"owned_by_tolvane\":false}\n",
       {VoiceStreamError{"first", {}, {}, {}, {}, {}, {}}, full_error},
       std::unexpected("boom")},
      {"error flags of other types give none",
       "event: error\ndata: {\"message\":\"m\",\"retryable\":\"yes\",\"owned_by_tolvane\":1,\"run_id\":5}\n",
       {VoiceStreamError{"m", {}, {}, {}, {}, {}, {}}},
       std::unexpected("m")},
      {"an error event without a message changes nothing",
       "event: error\ndata: {\"error_code\":\"x\",\"token\":\"t\"}\n",
       {},
       std::unexpected(kNoDone)},
      {"an unnamed object with token and message is a token",
       "data: {\"token\":\"t\",\"message\":\"m\"}\n",
       {VoiceToken{"t"}},
       std::unexpected(kNoDone)},
      {"an unnamed non-text recording_id stops the shape tests",
       "data: {\"recording_id\":1,\"message\":\"m\"}\n",
       {},
       std::unexpected(kNoDone)},
      {"an unknown name goes by shape",
       "event: progress\ndata: {\"message\":\"m\"}\n",
       {VoiceStreamError{"m", {}, {}, {}, {}, {}, {}}},
       std::unexpected("m")},
      {"JSON that is not an object is dropped", "data: [1,2]\ndata: \"token\"\n", {}, std::unexpected(kNoDone)},
      {"a last line without a line feed is never handled",
       "event: token\ndata: {\"token\":\"a\"}\n\nevent: done\ndata: {\"recording_id\":\"r6\"}",
       {VoiceToken{"a"}},
       std::unexpected(kNoDone)},
  };
  for (const Case& c : cases) {
    Read read = read_body(c.body);
    // The described form comes first for a readable failure message; the next line compares the
    // event values themselves.
    EXPECT_EQ(describe(read.events), describe(c.events)) << c.name;
    EXPECT_EQ(read.events, c.events) << c.name;
    EXPECT_EQ(result_text(read.result), result_text(c.result)) << c.name;
  }
}

TEST(VoiceSseReader, UnparseableDataIsLoggedAndSkipped) {
  support::log::testing::ScopedRecordingLogger logs;
  Read read = read_body("data: {not json\nevent: token\ndata: {\"token\":\"a\"}\n");
  EXPECT_EQ(read.events, std::vector<VoiceStreamEvent>{VoiceToken{"a"}});
  // A bad data line costs just itself: it is logged as a warning with its text, and the token
  // after it is still delivered.
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[api] unparseable SSE data: {not json"));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Debug, "[api] token: a"));
}

// Every scripted stream of the fake service that ends on its own reads the same, whatever the
// chunk boundaries: whole, cut in two at every byte, and byte by byte.
TEST(VoiceSseReader, ChunkBoundariesChangeNothing) {
  for (const auto& script : fake_backend::polish_scripts()) {
    // The invalid_utf8 script is left out because a bad line takes its whole chunk with it, so
    // there the events do depend on the cuts.
    if (script.status != 200 || script.trickle || script.name == "invalid_utf8") continue;
    const std::string body = script.body();
    const Read whole = read_body(body);
    const Read as_sent = read_pieces(script.chunks);
    EXPECT_EQ(as_sent.events, whole.events) << script.name;
    EXPECT_EQ(result_text(as_sent.result), result_text(whole.result)) << script.name;
    // Runs from 1 to size - 1, so neither piece is empty. Some cuts fall inside a field name or a
    // multi-byte character, which the reader must hold back until the line is complete.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      Read split = read_pieces({body.substr(0, cut), body.substr(cut)});
      ASSERT_EQ(split.events, whole.events) << script.name << " cut at " << cut;
      ASSERT_EQ(result_text(split.result), result_text(whole.result)) << script.name << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    Read by_byte = read_pieces(bytes);
    EXPECT_EQ(by_byte.events, whole.events) << script.name;
    EXPECT_EQ(result_text(by_byte.result), result_text(whole.result)) << script.name;
  }
}

TEST(VoiceSseReader, TheNormalStreamGivesItsEvents) {
  Read read = read_body(fake_backend::find_polish_script("normal")->body());
  ASSERT_TRUE(read.result) << read.result.error();
  // The done event expected at the end of the list is the result itself, so the two must agree.
  // Its polished text has a euro sign that none of the tokens carries, which shows that it comes
  // from the done record and is not joined from the tokens.
  VoiceDone done = *read.result;
  EXPECT_EQ(done.recording_id, "rec-1");
  EXPECT_EQ(done.polished, "H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!");
  EXPECT_EQ(done.total_ms, 69);
  const std::vector<VoiceStreamEvent> expected = {
      VoiceStatus{"transcribing", "h\xC3\xA9llo w\xC3\xB6rld"},
      VoiceToken{"H\xC3\xA9"},
      VoiceToken{"llo \xF0\x9F\x91\x8B"},
      VoiceToken{"!"},
      VoiceStatus{"polishing", std::nullopt},
      done,
  };
  EXPECT_EQ(describe(read.events), describe(expected));
}

TEST(VoiceSseReader, InvalidUtf8EndsTheReadAndDropsItsWholeChunk) {
  // The chunk with the bad line also holds a good line before it: neither is handled, and a
  // done received earlier is given up.
  Read read =
      read_pieces({"event: done\ndata: {\"recording_id\":\"r\"}\n",
                   "data: {\"token\":\"ok\"}\ndata: {\"token\":\"ab\xC3\x28\"}\n", "data: {\"token\":\"x\"}\n"});
  EXPECT_EQ(read.events, std::vector<VoiceStreamEvent>{done_with_id("r")});
  ASSERT_FALSE(read.result);
  // Positions count from 0 within the line: "data: " takes 6 bytes, {"token":" takes 10 and "ab"
  // 2, so the bad byte C3 is at 18. It calls for a continuation byte, and 28 is not one.
  EXPECT_EQ(read.result.error(), "invalid UTF-8 in SSE stream: invalid sequence at byte 18 of a 22-byte line");

  Read cut_off = read_body("data: {\"token\":\"\xE2\x82\n");
  ASSERT_FALSE(cut_off.result);
  // E2 opens a three-byte character, but the line ends after two of them. The position is that of
  // its first byte, 16, and the line feed is not part of the 18 bytes.
  EXPECT_EQ(cut_off.result.error(), "invalid UTF-8 in SSE stream: incomplete sequence at byte 16 of a 18-byte line");

  // The fake's bad stream fails the same way however it is cut.
  const std::string body = fake_backend::find_polish_script("invalid_utf8")->body();
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    Read split = read_pieces({body.substr(0, cut), body.substr(cut)});
    ASSERT_FALSE(split.result) << cut;
    // A cut right inside the bad sequence must not turn the message into "incomplete sequence", so
    // the check has to work on whole lines and not on chunks.
    ASSERT_TRUE(split.result.error().starts_with("invalid UTF-8 in SSE stream: invalid sequence")) << cut;
  }
}

TEST(VoiceSseReader, AnOverlongLineEndsTheReadWhereverItIsCut) {
  const std::string good = "data: {\"token\":\"a\"}\n";
  const std::string long_line = "data: {\"token\":\"" + std::string(64, 'x') + "\"}\n";
  const std::string body = good + long_line + good;
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    Read read = read_pieces({body.substr(0, cut), body.substr(cut)}, 64);
    // The good line ahead of the long one is delivered even when both arrive in one chunk, unlike
    // with invalid UTF-8. The good line behind it is not, wherever the cut falls.
    ASSERT_EQ(read.events, std::vector<VoiceStreamEvent>{VoiceToken{"a"}}) << cut;
    ASSERT_FALSE(read.result);
    ASSERT_EQ(read.result.error(), "SSE stream line longer than 64 bytes") << cut;
  }
  // A line of exactly the limit is fine.
  const std::string fits = "data: {\"token\":\"" + std::string(64 - 18, 'y') + "\"}\n";
  // The text around the token takes 16 + 2 = 18 bytes, so 46 letters fill the line to 64. The 65th
  // byte is the line feed, which does not count towards the limit.
  ASSERT_EQ(fits.size(), 65u);
  Read read = read_pieces({fits}, 64);
  EXPECT_EQ(read.events.size(), 1u);
}

TEST(VoiceSseReader, ATransportErrorDiscardsAnEarlierDone) {
  std::vector<VoiceStreamEvent> events;
  VoiceSseReader reader([&](VoiceStreamEvent event) { events.push_back(std::move(event)); });
  ASSERT_TRUE(reader.feed("event: done\ndata: {\"recording_id\":\"r\"}\n"));
  // fail takes the place of finish when the connection breaks. The observer has already seen the
  // done event and keeps it, but the result is the error, so a caller must wait for the result
  // before relying on a done.
  VoiceResult result = std::move(reader).fail("connection reset by peer");
  EXPECT_EQ(events.size(), 1u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "stream error: connection reset by peer");
}

}  // namespace
}  // namespace hesk::backend_client
