/*
 * Checks how the saved minutes of a meeting folder are found and turned into a record, and how its
 * transcript text is picked. Each table row lists the files to put into a fresh temporary folder
 * and the one result expected from them. For the minutes, the loader's result is flattened to a
 * single string, so that a missing cache, an error sentence and a record are all compared in the
 * same way. The rows cover which file decides, the two accepted object forms (a wrapper with
 * `filtered_mom` and the native record) and the exact error texts.
 */
#include "desktop/meeting/intelligence/cached_intelligence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/paths/testing/temp_folder.h"

namespace hesk::meeting {
namespace {

// A native record as the minutes step writes it, compact, members in written order.
constexpr const char* kNativeAi =
    R"({"status":"completed","provider":"deepseek","model":"deepseek-v4-pro","latency_ms":10,)"
    R"("transcript_source":"final","analysis_context":null,"title":"From ai","tags":["a"],"summary":"S",)"
    R"("action_items":[],"decisions":[]})";
// Differs from kNativeAi in title, tags, summary, model and source, so the record that comes back
// shows which file or array element was used.
constexpr const char* kNativeMom =
    R"({"status":"completed","provider":"p","model":"m","latency_ms":1,"transcript_source":"raw",)"
    R"("analysis_context":null,"title":"From mom","tags":[],"summary":"M","action_items":[],"decisions":[]})";

// What a wrapper with no other members gives for a filtered_mom holding only this summary.
std::string wrapper_result(const std::string& provider, const std::string& model, std::uint64_t latency) {
  // The provider and model are pasted in without JSON escaping, so they must hold no quotes or
  // backslashes. The source is "cached-final" whatever the wrapper itself says.
  return R"({"status":"completed","provider":")" + provider + R"(","model":")" + model + R"(","latency_ms":)" +
         std::to_string(latency) +
         R"(,"transcript_source":"cached-final","analysis_context":null,"title":"","tags":[],"summary":"W",)"
         R"("action_items":[],"decisions":[]})";
}

// One folder layout and the flattened result expected from it. A path may contain folders, as in
// "meeting-ai-manual/summary.json".
struct CachedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path in the meeting folder, content
  std::string expected;  // "none", "error: " and the sentence ({dir} stands for the folder), or the record
};

// The result has two layers: an outer error, then an optional that is empty when no candidate gave
// a record. Encoding the record again lets a test compare it with compact JSON text, member order
// included.
std::string outcome(const std::filesystem::path& folder) {
  auto loaded = load_cached_meeting_intelligence(folder);
  if (!loaded) return "error: " + loaded.error();
  if (!*loaded) return "none";
  return encode_intelligence_result(**loaded);
}

std::string with_folder(std::string text, const std::string& folder) {
  // The search goes on behind the inserted folder, so the inserted text is not scanned again; 5 is
  // the length of "{dir}".
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + folder.size())) {
    text.replace(at, 5, folder);
  }
  return text;
}

// Tells apart the candidates that are passed over from those that end the search. Absent files,
// scalars, folders and objects of neither form let the next candidate speak, while broken JSON,
// invalid UTF-8 and arrays without an object give an error even when a valid file follows.
TEST(LoadCachedMeetingIntelligence, FirstPresentObjectOrArrayDecides) {
  // Without a summary this object is neither a wrapper nor a native record, so it counts as no
  // candidate instead of a damaged one.
  const std::string no_summary = R"({"status":"completed","action_items":[],"decisions":[]})";
  // In the broken file the text `{"summary": ` is 12 bytes long, so the input ends at column 13.
  // Writing "meeting.ai.json/x" turns the candidate's own name into a folder. From an array the
  // last object is taken, even with a string after it; if that object fits no form, the search
  // moves on to the next file and does not go back to an earlier element.
  const CachedCase cases[] = {
      {"no candidates", {{"meeting.transcript.txt", "hello"}}, "none"},
      {"scalar top levels",
       {{"meeting.ai.json", R"("minutes")"},
        {"meeting.mom.json", "42"},
        {"meeting-ai-manual/latest.meeting-ai.json", "true"},
        {"meeting-ai-manual/summary.json", "null"}},
       "none"},
      {"invalid ai file before a valid mom file",
       {{"meeting.ai.json", R"({"summary": )"}, {"meeting.mom.json", kNativeMom}},
       "error: failed to parse cached meeting intelligence {dir}/meeting.ai.json: unexpected end of input at line "
       "1 column 13"},
      {"ai file not UTF-8 before a valid mom file",
       {{"meeting.ai.json", "{\"summary\": \"\xff\"}"}, {"meeting.mom.json", kNativeMom}},
       "error: failed to read cached meeting intelligence {dir}/meeting.ai.json: stream did not contain valid UTF-8"},
      {"object without summary passed over",
       {{"meeting.ai.json", no_summary}, {"meeting.mom.json", kNativeMom}},
       kNativeMom},
      {"folder in place of the ai file", {{"meeting.ai.json/x", "{}"}, {"meeting.mom.json", kNativeMom}}, kNativeMom},
      {"manual latest file", {{"meeting-ai-manual/latest.meeting-ai.json", kNativeMom}}, kNativeMom},
      {"manual summary file", {{"meeting.ai.json", "{}"}, {"meeting-ai-manual/summary.json", kNativeAi}}, kNativeAi},
      {"ai file before the others", {{"meeting.ai.json", kNativeAi}, {"meeting.mom.json", kNativeMom}}, kNativeAi},
      {"empty array",
       {{"meeting.ai.json", "[]"}, {"meeting.mom.json", kNativeMom}},
       "error: failed to load cached meeting intelligence {dir}/meeting.ai.json: cache array did not contain an "
       "object"},
      {"array of strings",
       {{"meeting.mom.json", R"(["a","b"])"}},
       "error: failed to load cached meeting intelligence {dir}/meeting.mom.json: cache array did not contain an "
       "object"},
      {"array of two objects",
       {{"meeting.ai.json", std::string("[") + kNativeAi + "," + kNativeMom + "]"}},
       kNativeMom},
      {"last object of the array fits no form",
       {{"meeting.ai.json", std::string("[") + kNativeMom + R"(,{"x":1}])"},
        {"meeting-ai-manual/summary.json", kNativeAi}},
       kNativeAi},
      {"array ending with a string",
       {{"meeting.ai.json", std::string("[") + kNativeMom + "," + kNativeAi + R"(,"end"])"}},
       kNativeAi},
  };
  for (const CachedCase& c : cases) {
    // A new folder for each row keeps one row's files from deciding the next. The expected text is
    // completed only here, because the folder's path is not known before.
    core::testing::TempFolder temp;
    ASSERT_TRUE(temp.ok());
    for (const auto& [path, content] : c.files) temp.write(path, content);
    EXPECT_EQ(outcome(temp.path()), with_folder(c.expected, temp.path().string())) << c.name;
  }
}

// An object with `filtered_mom` is rebuilt from that member, with provider, model and latencies
// taken from the members beside it. Once the member is present, a value that cannot be used is an
// error and not a reason to try the next file.
TEST(LoadCachedMeetingIntelligence, WrapperFormBuildsTheRecordFromTheReply) {
  // The spaces around W show that the summary is trimmed, since wrapper_result expects a bare "W".
  const std::string mom = R"("filtered_mom":{"summary":" W "})";
  // The latency is the sum of the two parts, 1200 + 800 = 2000, and a part that is negative,
  // fractional or a string adds 0. The largest 64-bit value plus 2 would wrap to 1, so the sum
  // stays at the maximum. An empty provider is still a string and is kept, while the number 7 as
  // model gives way to the default. In the last row column 15 is where `false` starts inside
  // `{"decisions":[false]}`, counted from the start of that value and not of the file.
  const CachedCase cases[] = {
      {"defaults", {{"meeting.ai.json", "{" + mom + "}"}}, wrapper_result("cached", "meeting-ai", 0)},
      {"provider, model and latencies",
       {{"meeting.ai.json",
         "{" + mom + R"(,"provider":"deepseek","model":"v4","draft_latency_ms":1200,"verify_latency_ms":800})"}},
       wrapper_result("deepseek", "v4", 2000)},
      {"empty provider stays, others not strings",
       {{"meeting.ai.json", "{" + mom + R"(,"provider":"","model":7,"verify_latency_ms":"800"})"}},
       wrapper_result("", "meeting-ai", 0)},
      {"negative draft latency counts as zero",
       {{"meeting.ai.json", "{" + mom + R"(,"draft_latency_ms":-5,"verify_latency_ms":800})"}},
       wrapper_result("cached", "meeting-ai", 800)},
      {"fractional draft latency counts as zero",
       {{"meeting.ai.json", "{" + mom + R"(,"draft_latency_ms":1200.0,"verify_latency_ms":3})"}},
       wrapper_result("cached", "meeting-ai", 3)},
      {"latency sum saturates",
       {{"meeting.ai.json", "{" + mom + R"(,"draft_latency_ms":18446744073709551615,"verify_latency_ms":2})"}},
       wrapper_result("cached", "meeting-ai", 18446744073709551615u)},
      {"wrapper wins over the native members",
       {{"meeting.ai.json", "{" + mom +
                                R"(,"status":"draft","provider":"x","model":"y","latency_ms":9,)"
                                R"("transcript_source":"final","summary":"N","action_items":[],"decisions":[]})"}},
       wrapper_result("x", "y", 0)},
      {"repeated filtered_mom keeps the later",
       {{"meeting.ai.json", R"({"filtered_mom":{"summary":"first"},"filtered_mom":{"summary":"W"}})"}},
       wrapper_result("cached", "meeting-ai", 0)},
      {"filtered_mom that is no object",
       {{"meeting.mom.json", R"({"filtered_mom":"minutes"})"}},
       "error: failed to load cached meeting intelligence {dir}/meeting.mom.json: meeting intelligence returned no "
       "JSON object"},
      {"filtered_mom with a decision of neither form",
       {{"meeting.mom.json", R"({"filtered_mom":{"decisions":[false]}})"}},
       "error: failed to load cached meeting intelligence {dir}/meeting.mom.json: meeting intelligence JSON parse "
       "failed: data did not match any variant of untagged enum MeetingDecisionPayload at line 1 column 15"},
  };
  for (const CachedCase& c : cases) {
    core::testing::TempFolder temp;
    ASSERT_TRUE(temp.ok());
    for (const auto& [path, content] : c.files) temp.write(path, content);
    EXPECT_EQ(outcome(temp.path()), with_folder(c.expected, temp.path().string())) << c.name;
  }
}

// With no transcript to check against, items with support "tentative" or "implied" stay, and so
// does evidence that cannot be confirmed. The tidying still happens: the quotes and the full stop
// leave the title, "#pricing" and "Pricing" become one tag, and the action item with a blank title
// is dropped.
TEST(LoadCachedMeetingIntelligence, WrapperKeepsItemsNoTranscriptCanCheck) {
  core::testing::TempFolder temp;
  ASSERT_TRUE(temp.ok());
  temp.write("meeting.mom.json", R"({"filtered_mom": {
    "title": "'Pricing sync.'", "tags": ["#pricing", "Pricing"],
    "action_items": [{"title": "Send the deck", "support": "tentative"}, {"title": " "}],
    "decisions": ["Keep the free plan", {"text": "Raise prices", "support": "implied", "evidence": "not said"}]
  }})");
  auto loaded = load_cached_meeting_intelligence(temp.path());
  ASSERT_TRUE(loaded) << loaded.error();
  // The first assertion covers the error and this one the empty optional; both must hold before
  // the double dereference below.
  ASSERT_TRUE(*loaded);
  const MeetingIntelligenceResult& result = **loaded;
  EXPECT_EQ(result.title, "Pricing sync");
  EXPECT_EQ(result.tags, std::vector<std::string>{"pricing"});
  EXPECT_EQ(result.action_items,
            (std::vector<MeetingAiActionItem>{{"Send the deck", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(result.decisions,
            (std::vector<MeetingAiDecision>{{"Keep the free plan", std::nullopt}, {"Raise prices", "not said"}}));
}

// A native record gets no tidying or filtering: status "pending" and the stored evidence come back
// unchanged, so the file's own text serves as the expected result.
TEST(LoadCachedMeetingIntelligence, NativeFormIsReturnedAsStored) {
  const std::string stored =
      R"({"status":"pending","provider":"groq","model":"m","latency_ms":42,"transcript_source":"raw",)"
      R"("analysis_context":"pricing only","title":"T","tags":["x","y"],"summary":"S",)"
      R"("action_items":[{"title":"a","assignee":"Ana","due":null,"evidence":"q"}],)"
      R"("decisions":[{"text":"d","evidence":null}]})";
  // Title and tags may be missing and become empty, but `latency_ms` and an item's title are
  // required. The insert at position 1 puts an earlier title just after the opening brace, so the
  // object holds the member twice and the later one counts. In the row without `latency_ms` the
  // valid mom file is not consulted, because the ai file was already recognised as a native
  // record.
  const CachedCase cases[] = {
      {"unchanged", {{"meeting.ai.json", stored}}, stored},
      {"no title and tags",
       {{"meeting.ai.json", R"({"status":"completed","provider":"p","model":"m","latency_ms":1,)"
                            R"("transcript_source":"final","summary":"S","action_items":[],"decisions":[]})"}},
       R"({"status":"completed","provider":"p","model":"m","latency_ms":1,"transcript_source":"final",)"
       R"("analysis_context":null,"title":"","tags":[],"summary":"S","action_items":[],"decisions":[]})"},
      {"repeated member keeps the later",
       {{"meeting.ai.json", std::string(kNativeMom).insert(1, R"("title":"earlier",)")}},
       kNativeMom},
      {"no latency_ms",
       {{"meeting.ai.json", R"({"status":"completed","provider":"p","model":"m","transcript_source":"final",)"
                            R"("summary":"S","action_items":[],"decisions":[]})"},
        {"meeting.mom.json", kNativeMom}},
       "error: failed to load cached meeting intelligence {dir}/meeting.ai.json: cached native meeting intelligence "
       "is invalid: missing field `latency_ms`"},
      {"item without title",
       {{"meeting.ai.json", R"({"status":"completed","provider":"p","model":"m","latency_ms":1,)"
                            R"("transcript_source":"final","summary":"S","action_items":[{"due":"Fri"}],)"
                            R"("decisions":[]})"}},
       "error: failed to load cached meeting intelligence {dir}/meeting.ai.json: cached native meeting intelligence "
       "is invalid: missing field `title` at `action_items[0]`"},
  };
  for (const CachedCase& c : cases) {
    core::testing::TempFolder temp;
    ASSERT_TRUE(temp.ok());
    for (const auto& [path, content] : c.files) temp.write(path, content);
    EXPECT_EQ(outcome(temp.path()), with_folder(c.expected, temp.path().string())) << c.name;
  }
}

// Unlike the saved minutes, a transcript file that is not valid UTF-8 is no error here: it is
// passed over like a blank one, and the next name is tried. The text returned is trimmed.
TEST(LoadMeetingTranscriptText, FirstReadableNonBlankFileInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
  };
  // The byte e9 begins a multi-byte UTF-8 sequence that never continues, which makes that file
  // unreadable as text. When every file is blank the answer is no value, not an empty string.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"final wins",
       {{"meeting.transcript.final.txt", "final"}, {"meeting.transcript.txt", "plain"}, {"mic.transcript.txt", "mic"}},
       "final"},
      {"blank final passed over",
       {{"meeting.transcript.final.txt", " \n\t "}, {"meeting.transcript.txt", "  plain\n"}},
       "plain"},
      {"final not UTF-8 passed over",
       {{"meeting.transcript.final.txt", "caf\xe9"}, {"meeting.transcript.txt", "plain"}},
       "plain"},
      {"only the microphone's", {{"mic.transcript.txt", "\nmic text\n"}}, "mic text"},
      {"all blank",
       {{"meeting.transcript.final.txt", " "}, {"meeting.transcript.txt", ""}, {"mic.transcript.txt", "\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    core::testing::TempFolder temp;
    ASSERT_TRUE(temp.ok());
    for (const auto& [path, content] : c.files) temp.write(path, content);
    EXPECT_EQ(load_meeting_transcript_text(temp.path()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hesk::meeting
