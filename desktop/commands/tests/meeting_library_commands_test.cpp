// The meeting library's commands through the real dispatcher, on a private meetings folder with
// an in-memory engine state standing in for the job queue and the capture session: the user's
// tags and overrides as they land in their files, the saved digests, the cached transcript and
// minutes, the cancel and deletion of a meeting and the take of the discarded ids.
#include "desktop/commands/meeting/meeting_library_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/library/meeting_overrides_store.h"
#include "desktop/meeting/engine/library/meeting_tags_store.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/intelligence/digest_history.h"
#include "desktop/meeting/model/digest_result.h"
#include "desktop/meeting/model/intelligence_result.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file_or_missing;
using platform::CommandAnswer;
using support::json::Array;
using support::json::Object;
using support::json::Value;

// Runs the library's commands against a private meetings folder. Tests prepare files, queued jobs
// or a live session directly, call a command, then read the answer and the files back. The
// constructor also takes the discarded ids once and drops them, because that list lives outside
// the fixture and could still hold ids from an earlier test.
class LibraryDispatch : public shell::testing::ShellStateTest {
 protected:
  LibraryDispatch() {
    // Made up front because listing a folder that does not exist throws, and some tests list it
    // after commands that write nothing.
    fs::create_directories(meetings());
    fx.states->manage(engine);
    install(fx.app, CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()});
    (void)meeting::take_discarded_meeting_ids();
  }
  // The shell is part of the base class and outlives engine, so the handler goes before the state
  // its commands work on.
  ~LibraryDispatch() override { fx.shell->set_command_handler({}); }

  // Without a payload the command gets an empty object, so its arguments are absent and not null.
  // A command that does not answer in time fails the test and yields a rejected "no answer".
  CommandAnswer call(std::string_view name, Value payload = Value(Object{})) {
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(shell::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }
  // Passes the id exactly as written, blanks included, since many tests are about how ids are
  // trimmed or refused. An id already in the other arguments would be replaced.
  CommandAnswer call_on(std::string_view name, std::string meeting_id, Object more = {}) {
    more.insert_or_assign("meetingId", Value(std::move(meeting_id)));
    return call(name, Value(std::move(more)));
  }

  fs::path meetings() const { return meeting::meetings_dir(*folders); }
  fs::path meeting_folder(std::string_view id) const { return meetings() / std::string(id); }
  fs::path overrides_file() const { return meeting::meeting_overrides_path(*folders); }
  fs::path tags_file(std::string_view id) const { return meeting_folder(id) / "meeting.tags.json"; }
  // The temp folder's write takes a path relative to its root, so the file has to lie inside it.
  // fs::relative resolves links on the way: a path through a link would come out as the link's
  // target.
  fs::path write(const fs::path& file, std::string_view text) const {
    return temp.write(fs::relative(file, temp.path()), text);
  }
  // Reads through the store and not through a command. Loading can move a damaged file aside, so a
  // test that lists the folder does so before calling this.
  meeting::MeetingOverrides overrides() const { return meeting::load_meeting_overrides(*folders, fx.app.clock()); }
  // The iterator gives no fixed order, so the names are sorted to compare them with a literal
  // list. Names with a leading dot are included, which is how the overrides file and its backups
  // show up.
  std::vector<std::string> meetings_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(meetings())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Puts a job straight into the queue with only its meeting id set; the other fields keep their
  // defaults.
  void queue_job(std::string meeting_id) {
    meeting::TranscriptionJob job;
    job.meeting_id = std::move(meeting_id);
    engine->job_queue->state.lock()->jobs.push_back(std::move(job));
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const auto& job : engine->job_queue->state.lock()->jobs) ids.push_back(job.meeting_id);
    return ids;
  }
  // Makes the engine hold a live meeting without any audio being captured. The folder is only
  // named here, so a test that needs it writes it itself.
  void start_capture(std::string_view id) {
    *engine->session.lock() = meeting::ActiveMeetingSession{std::string(id), meeting_folder(id), {}, {}, 0};
  }

  // The commands work on this same object through the managed states, so jobs and sessions set
  // here are what they see, and their changes can be read back.
  std::shared_ptr<meeting::MeetingEngineState> engine = std::make_shared<meeting::MeetingEngineState>();
};

// Keeps the given order, so a comparison against it also checks the order of the tags or ids in
// the answer.
Value library_strings(std::vector<std::string> items) {
  Array out;
  for (std::string& item : items) out.push_back(Value(std::move(item)));
  return Value(std::move(out));
}

// Repeats the whole piece, so a count is in characters even where one takes several bytes: 32
// times "é" is 64 bytes in UTF-8.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- tags

TEST_F(LibraryDispatch, AddedTagsLoseSpacesAndHashesAndComeOnceInAnyAsciiCase) {
  // The blanks go first and then the leading hashes: "  ##Budget " becomes "##Budget" and then
  // "Budget".
  EXPECT_EQ(call_on("meeting_engine_add_user_tag", "m-1", {{"tag", Value("  ##Budget ")}}),
            reply(library_strings({"Budget"})));
  EXPECT_EQ(read_file_or_missing(tags_file("m-1")), "{\n  \"tags\": [\n    \"Budget\"\n  ]\n}");
  // A compact file shows whether the next answer rewrote it.
  write(tags_file("m-1"), R"({"tags":["Budget"]})");
  // With the hash gone a blank is left in front, and that is trimmed too. What remains equals
  // "Budget" but for ASCII case, so the first spelling stays.
  EXPECT_EQ(call_on("meeting_engine_add_user_tag", "m-1", {{"tag", Value("# bUDGET")}}),
            reply(library_strings({"Budget"})));
  // Still compact, so a tag that is already there does not cause a save.
  EXPECT_EQ(read_file_or_missing(tags_file("m-1")), R"({"tags":["Budget"]})");
  // "Ü" and "ü" lie outside ASCII and are not folded, so the next call adds a third tag and does
  // not find this one.
  EXPECT_EQ(call_on("meeting_engine_add_user_tag", "m-1", {{"tag", Value("Ünits")}}),
            reply(library_strings({"Budget", "Ünits"})));
  EXPECT_EQ(call_on("meeting_engine_add_user_tag", "m-1", {{"tag", Value("ünits")}}),
            reply(library_strings({"Budget", "Ünits", "ünits"})));
  EXPECT_EQ(call_on("meeting_engine_get_user_tags", "m-1"), reply(library_strings({"Budget", "Ünits", "ünits"})));
}

// The limit and the check for emptiness apply to what is left after blanks and leading hashes are
// removed.
TEST_F(LibraryDispatch, TagsAreCheckedAfterNormalisingAndCountedInCharacters) {
  struct Case {
    const char* name;
    std::string tag;
    CommandAnswer answer;
  };
  // 64 bytes in 32 characters: a limit counted in bytes would refuse it.
  const std::string longest = repeated("é", 32);
  // The first tag is 35 characters as typed and 32 once normalised, so it passes. The third is 39
  // as typed and still 33 afterwards, so it fails.
  const std::vector<Case> cases = {
      {"32 two-byte characters", " #" + longest + " ", reply(library_strings({longest}))},
      {"33 characters", repeated("é", 33), rejection("tag must be 32 characters or fewer")},
      {"33 with hashes and spaces around", " ## " + repeated("a", 33) + "  ",
       rejection("tag must be 32 characters or fewer")},
      {"hashes and spaces only", "  ###  ", rejection("tag is empty")},
      // Only the leading run of hashes goes: one after a space is part of the tag.
      {"a hash after a space", " # #x", reply(library_strings({"#x"}))},
      {"spaces only", "   ", rejection("tag is empty")},
      {"empty", "", rejection("tag is empty")},
  };
  for (const Case& c : cases) {
    // Each case starts without the folder, so the check after the call can tell whether this very
    // call made it.
    fs::remove_all(meeting_folder("m-2"));
    EXPECT_EQ(call_on("meeting_engine_add_user_tag", "m-2", {{"tag", Value(c.tag)}}), c.answer) << c.name;
    // A refused tag must leave no folder behind, while an accepted one creates it.
    EXPECT_EQ(fs::exists(meeting_folder("m-2")), !c.answer.rejected) << c.name;
  }
}

// Removal trims and folds ASCII case as adding does, but it does not strip hashes, so "#q3" does
// not match the stored "Q3".
TEST_F(LibraryDispatch, RemovingATagFoldsAsciiCaseButKeepsAHash) {
  write(tags_file("m-1"), R"({"tags":["Budget","Q3","budget"]})");
  // One call removes both spellings, "Budget" and "budget", and leaves the order of the rest
  // alone.
  EXPECT_EQ(call_on("meeting_engine_remove_user_tag", "m-1", {{"tag", Value(" BUDGET ")}}),
            reply(library_strings({"Q3"})));
  EXPECT_EQ(read_file_or_missing(tags_file("m-1")), "{\n  \"tags\": [\n    \"Q3\"\n  ]\n}");
  // Put back in compact form so that the last check on this file can show that calls which match
  // nothing do not rewrite it.
  write(tags_file("m-1"), R"({"tags":["Q3"]})");
  EXPECT_EQ(call_on("meeting_engine_remove_user_tag", "m-1", {{"tag", Value("#q3")}}), reply(library_strings({"Q3"})));
  // An empty tag is no error here, unlike when adding; it simply matches nothing.
  EXPECT_EQ(call_on("meeting_engine_remove_user_tag", "m-1", {{"tag", Value("")}}), reply(library_strings({"Q3"})));
  EXPECT_EQ(read_file_or_missing(tags_file("m-1")), R"({"tags":["Q3"]})");
  // A meeting without tags answers none and gets no file.
  EXPECT_EQ(call_on("meeting_engine_remove_user_tag", "m-3", {{"tag", Value("x")}}), reply(Value(Array{})));
  EXPECT_FALSE(fs::exists(meeting_folder("m-3")));
}

TEST_F(LibraryDispatch, ANewMeetingFolderGetsItsOneTagAndADamagedFileReadsAsNone) {
  EXPECT_EQ(call_on("meeting_engine_get_user_tags", "fresh_1"), reply(Value(Array{})));
  // The id is trimmed before it names the folder, so the tag lands in "fresh_1", as the next two
  // checks confirm.
  EXPECT_EQ(call_on("meeting_engine_add_user_tag", " fresh_1 ", {{"tag", Value("first")}}),
            reply(library_strings({"first"})));
  EXPECT_TRUE(fs::is_directory(meeting_folder("fresh_1")));
  EXPECT_EQ(meeting::load_meeting_tags(meeting_folder("fresh_1")), (std::vector<std::string>{"first"}));

  // A file cut off in the middle reads as no tags, not even the "a" that is still legible.
  write(tags_file("m-1"), "{\"tags\": [\"a\",");
  EXPECT_EQ(call_on("meeting_engine_get_user_tags", "m-1"), reply(Value(Array{})));
  // Adding to a damaged file starts a new list, so the answer holds just the new tag.
  EXPECT_EQ(call_on("meeting_engine_add_user_tag", "m-1", {{"tag", Value("b")}}), reply(library_strings({"b"})));
}

TEST_F(LibraryDispatch, TagCommandsRefuseIdsThatAreNoPlainFolderName) {
  // Holds separators, dots, a hidden name, inner blanks and an overlong name of 129 characters.
  // The id of two blanks is trimmed to nothing and refused like the empty one.
  const std::vector<std::string> ids = {"a/b", "a.b", "..", ".digests", "", "  ", "a b", repeated("x", 129)};
  for (const std::string& id : ids) {
    EXPECT_EQ(call_on("meeting_engine_get_user_tags", id), rejection("invalid meeting id")) << id;
    EXPECT_EQ(call_on("meeting_engine_add_user_tag", id, {{"tag", Value("t")}}), rejection("invalid meeting id")) << id;
    EXPECT_EQ(call_on("meeting_engine_remove_user_tag", id, {{"tag", Value("t")}}), rejection("invalid meeting id"))
        << id;
  }
  // Adding a tag normally creates the meeting's folder, so an empty listing shows that the id is
  // checked before anything is written.
  EXPECT_EQ(meetings_entries(), std::vector<std::string>{});
}

// ---- overrides

TEST_F(LibraryDispatch, TitlesAreTrimmedCutToTheirFirst120CharactersOrCleared) {
  // 130 characters once trimmed, the 120th of them a space.
  const std::string padded = "   " + repeated("ä", 119) + " xyz" + repeated("b", 7) + "  ";
  struct Case {
    const char* name;
    Value title;
    std::optional<std::string> stored;
  };
  // The trim comes before the cut and is not repeated after it: the first title keeps 119 letters
  // and the blank that was its 120th character. The cut counts characters, since "ä" takes two
  // bytes.
  const std::vector<Case> cases = {
      {"a padded 130-character title", Value(padded), repeated("ä", 119) + " "},
      {"a word with blanks around it", Value("\t Plan \n"), "Plan"},
      {"exactly 120 after trimming", Value(" " + repeated("z", 120) + " "), repeated("z", 120)},
      {"blank", Value("   "), std::nullopt},
      {"null", Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases run in order on one meeting, so the blank title has an earlier one to clear, and
    // the null after it finds no entry and still succeeds.
    ASSERT_EQ(call_on("meeting_engine_set_meeting_title", "m-1", {{"title", c.title}}), kNull) << c.name;
    const meeting::MeetingOverrides now = overrides();
    if (c.stored) {
      // An assertion and not an expectation, because at() on the next line would throw for a
      // missing entry.
      ASSERT_TRUE(now.contains("m-1")) << c.name;
      EXPECT_EQ(now.at("m-1").title, c.stored) << c.name;
    } else {
      // Nothing else was set, so the entry is gone.
      EXPECT_FALSE(now.contains("m-1")) << c.name;
    }
  }
  // An absent title clears it too.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_title", "m-1", {{"title", Value("T")}}), kNull);
  // Here the payload has no title key at all, in contrast to the null in the table.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_title", "m-1"), kNull);
  // The file stays and holds an empty object once its last entry is gone.
  EXPECT_EQ(read_file_or_missing(overrides_file()), "{}");
}

TEST_F(LibraryDispatch, FlagsAndLinksLeaveNoEmptyEntryBehind) {
  // The id is given with blanks and stored without them, as the key "m-1" below shows.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_favorite", " m-1 ", {{"favorite", Value(true)}}), kNull);
  ASSERT_EQ(call_on("meeting_engine_set_meeting_hidden", "m-2", {{"hidden", Value(true)}}), kNull);
  // The link is trimmed but not checked to be a URL.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_lark_doc", "m-2", {{"url", Value(" just some words ")}}), kNull);
  // The values are positional: title, favorite, hidden, dismissed tags, document link. Changes to
  // one meeting add up in one entry, as for m-2 here.
  EXPECT_EQ(overrides(), (meeting::MeetingOverrides{
                             {"m-1", meeting::MeetingOverride{std::nullopt, true, false, {}, std::nullopt}},
                             {"m-2", meeting::MeetingOverride{std::nullopt, false, true, {}, "just some words"}}}));

  // The flag was all that m-1 had, so clearing it removes the entry.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_favorite", "m-1", {{"favorite", Value(false)}}), kNull);
  // A blank link clears the stored one. The meeting is still hidden, so its entry has to stay.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_lark_doc", "m-2", {{"url", Value("  ")}}), kNull);
  EXPECT_EQ(
      overrides(),
      (meeting::MeetingOverrides{{"m-2", meeting::MeetingOverride{std::nullopt, false, true, {}, std::nullopt}}}));
  // With the last setting back at its default, this entry goes as well and the object is empty.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_hidden", "m-2", {{"hidden", Value(false)}}), kNull);
  EXPECT_EQ(read_file_or_missing(overrides_file()), "{}");
}

TEST_F(LibraryDispatch, DismissedTagsFoldOnlyAsciiCaseAndAreSavedEitherWay) {
  ASSERT_EQ(call_on("meeting_engine_dismiss_ai_tag", "m-1", {{"tag", Value(" Budget ")}}), kNull);
  // Compact on purpose: a save writes the file in its indented form, so the comparison below can
  // tell whether one took place.
  write(overrides_file(), R"({"m-1":{"dismissed_tags":["Budget"]}})");
  // The tag is already dismissed in another case, so no entry is added, yet the file is saved all
  // the same. Adding a user tag that exists behaves differently and leaves its file alone.
  ASSERT_EQ(call_on("meeting_engine_dismiss_ai_tag", "m-1", {{"tag", Value("BUDGET")}}), kNull);
  // Rewritten (pretty again), with the one entry.
  EXPECT_EQ(read_file_or_missing(overrides_file()),
            meeting::encode_meeting_overrides(
                {{"m-1", meeting::MeetingOverride{std::nullopt, false, false, {"Budget"}, std::nullopt}}}));
  // The first letters differ outside ASCII, so both spellings are kept as separate entries.
  ASSERT_EQ(call_on("meeting_engine_dismiss_ai_tag", "m-1", {{"tag", Value("Über")}}), kNull);
  ASSERT_EQ(call_on("meeting_engine_dismiss_ai_tag", "m-1", {{"tag", Value("über")}}), kNull);
  EXPECT_EQ(overrides().at("m-1").dismissed_tags, (std::vector<std::string>{"Budget", "Über", "über"}));
}

TEST_F(LibraryDispatch, ABlankDismissAnswersNullBeforeTheIdIsLookedAt) {
  // A damaged file serves as a tripwire here: loading it would rename it, which the listing
  // afterwards would show.
  write(overrides_file(), "[\"not an object\"]");
  for (const std::string id : {"m-1", "bad id!", ""}) {
    EXPECT_EQ(call_on("meeting_engine_dismiss_ai_tag", id, {{"tag", Value(" \t ")}}), kNull) << id;
  }
  // The file was not even read: a read would have moved it aside.
  EXPECT_EQ(meetings_entries(), std::vector<std::string>{".user-overrides.json"});
  // With a real tag the same id is refused, so in the loop it was the blank tag that ended the
  // call early.
  EXPECT_EQ(call_on("meeting_engine_dismiss_ai_tag", "bad id!", {{"tag", Value("x")}}),
            rejection("invalid meeting id"));
}

TEST_F(LibraryDispatch, OverrideCommandsRefuseInvalidIdsAndWriteNothing) {
  struct Case {
    const char* command;
    Object value;
  };
  // Each command gets a value it would accept, so the id is the only thing left to refuse.
  const std::vector<Case> cases = {
      {"meeting_engine_set_meeting_title", {{"title", Value("T")}}},
      {"meeting_engine_set_meeting_favorite", {{"favorite", Value(true)}}},
      {"meeting_engine_set_meeting_hidden", {{"hidden", Value(true)}}},
      {"meeting_engine_set_meeting_lark_doc", {{"url", Value("u")}}},
      {"meeting_engine_dismiss_ai_tag", {{"tag", Value("t")}}},
  };
  for (const Case& c : cases) {
    for (const std::string id : {"a.b", "a/b", " ", "x y"}) {
      EXPECT_EQ(call_on(c.command, id, c.value), rejection("invalid meeting id")) << c.command << " " << id;
    }
  }
  // These commands create the file on their first save, so its absence shows that none of the
  // refused calls got that far.
  EXPECT_FALSE(fs::exists(overrides_file()));
}

TEST_F(LibraryDispatch, DamagedOverrideFilesGiveWayToTheChange) {
  // ASCII white space only: read as empty, no backup, replaced by the save.
  write(overrides_file(), " \n\t\n");
  // The damaged file does not fail the command; the change is saved as if there had been no
  // overrides.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_favorite", "m-1", {{"favorite", Value(true)}}), kNull);
  EXPECT_EQ(meetings_entries(), std::vector<std::string>{".user-overrides.json"});

  // An array: moved aside under the clock's milliseconds, and the save holds only the change.
  fx.clock->set_wall_now(support::WallTime(std::chrono::milliseconds(1760000000123)));
  // Valid JSON, but the top level must be an object, so it counts as damaged.
  write(overrides_file(), R"([{"m-1": {"favorite": true}}])");
  ASSERT_EQ(call_on("meeting_engine_set_meeting_hidden", "m-2", {{"hidden", Value(true)}}), kNull);
  // The backup's name ends in the milliseconds the clock was set to above, which is why the clock
  // is fixed first.
  EXPECT_EQ(meetings_entries(),
            (std::vector<std::string>{".user-overrides.corrupt-1760000000123", ".user-overrides.json"}));
  // The backup keeps the old text unchanged, so nothing is lost by the move.
  EXPECT_EQ(read_file_or_missing(meetings() / ".user-overrides.corrupt-1760000000123"),
            R"([{"m-1": {"favorite": true}}])");
  // The favorite of m-1 is not recovered from the array; it survives in the backup alone.
  EXPECT_EQ(
      overrides(),
      (meeting::MeetingOverrides{{"m-2", meeting::MeetingOverride{std::nullopt, false, true, {}, std::nullopt}}}));
}

TEST_F(LibraryDispatch, AFailedSaveIsTheAnswer) {
  // A folder with something in it stands where the file belongs, so the save cannot put a file in
  // its place.
  fs::create_directories(overrides_file() / "inner");
  CommandAnswer answer = call_on("meeting_engine_set_meeting_favorite", "m-1", {{"favorite", Value(true)}});
  ASSERT_TRUE(answer.rejected);
  // Only the start of the message is compared, because the reason after it comes from the system.
  EXPECT_TRUE(answer.value.as_string().value_or("").starts_with("failed to write overrides: ")) << answer.value.dump();
}

// ---- digests

meeting::DigestResult library_digest(std::string id, std::uint64_t created_at) {
  // The result depends on nothing but the two arguments, so a test can build the same digest again
  // as its expected value instead of keeping the first one.
  meeting::DigestResult digest;
  digest.id = std::move(id);
  digest.title = "Week " + digest.id;
  digest.date_range = "Mar 1 - Mar 7";
  digest.meeting_count = 2;
  digest.created_at = created_at;
  return digest;
}

// An invalid id is answered like an unknown one, with null for a read and false for a deletion,
// and not with a rejection.
TEST_F(LibraryDispatch, DigestsAreReadAndDeletedOnlyByValidIds) {
  const fs::path digests = meeting::digests_dir(*folders);
  meeting::save_digest_to_history(*folders, library_digest("digest-a1", 5));
  ASSERT_EQ(call("meeting_engine_get_digest", Value(Object{{"id", Value("digest-a1")}})),
            reply(support::json::to_value(library_digest("digest-a1", 5))));

  // Files under names an invalid id would give, which must be neither read nor removed.
  const std::vector<std::string> invalid = {"digest_b", "Digest-b", "x-digest-b", "digest-" + repeated("b", 58),
                                            "digest-b.json"};
  for (const std::string& id : invalid) {
    // The file really exists and holds a valid digest, so the null and the false below come from
    // the id check and not from a missing file.
    write(digests / (id + ".json"), meeting::encode_digest_result_file(library_digest(id, 1)));
    EXPECT_EQ(call("meeting_engine_get_digest", Value(Object{{"id", Value(id)}})), kNull) << id;
    EXPECT_EQ(call("meeting_engine_delete_digest", Value(Object{{"id", Value(id)}})), reply(Value(false))) << id;
    EXPECT_TRUE(fs::exists(digests / (id + ".json"))) << id;
  }
  // The saved digest is still there at this point, so null means that the path in the id was not
  // followed.
  EXPECT_EQ(call("meeting_engine_get_digest", Value(Object{{"id", Value("../digest-a1")}})), kNull);

  // True means that a file was removed. The second deletion finds none and answers false.
  EXPECT_EQ(call("meeting_engine_delete_digest", Value(Object{{"id", Value("digest-a1")}})), reply(Value(true)));
  EXPECT_FALSE(fs::exists(digests / "digest-a1.json"));
  EXPECT_EQ(call("meeting_engine_delete_digest", Value(Object{{"id", Value("digest-a1")}})), reply(Value(false)));
  EXPECT_EQ(call("meeting_engine_get_digest", Value(Object{{"id", Value("digest-a1")}})), kNull);
}

TEST_F(LibraryDispatch, TheDigestListHoldsParsedJsonFilesNewestFirstInListingOrderForTies) {
  const fs::path digests = meeting::digests_dir(*folders);
  // Before anything has been saved the answer is an empty list, not an error.
  EXPECT_EQ(call("meeting_engine_list_digests"), reply(Value(Array{})));

  const std::map<std::string, std::uint64_t> created = {
      {"digest-old", 10}, {"digest-new", 30}, {"digest-tie1", 20}, {"digest-tie2", 20}, {"digest-tie3", 20}};
  for (const auto& [id, at] : created) meeting::save_digest_to_history(*folders, library_digest(id, at));
  // Its time, 99, is the highest, so it would lead the list if the upper-case extension were
  // accepted.
  write(digests / "digest-upper.JSON", meeting::encode_digest_result_file(library_digest("digest-upper", 99)));
  // Parses as JSON but lacks most of a digest's fields. It is passed over and does not fail the
  // whole list.
  write(digests / "digest-bad.json", R"({"id": "digest-bad", "created_at": 98})");
  // The id comes from the content, not the name.
  write(digests / "renamed.json", meeting::encode_digest_result_file(library_digest("digest-inner", 0)));

  // Equal times keep the order in which the folder lists the files.
  std::vector<std::pair<std::string, std::uint64_t>> order = {{"digest-new", 30}};
  // The order of the three ties depends on the file system, so it is read from the same unchanged
  // folder instead of being written down.
  for (const auto& entry : fs::directory_iterator(digests)) {
    const std::string id = entry.path().stem();
    if (id.starts_with("digest-tie")) order.emplace_back(id, 20);
  }
  // The renamed file is expected under its inner id, and last, because its time is 0.
  order.insert(order.end(), {{"digest-old", 10}, {"digest-inner", 0}});
  Array expected;
  // Each expected entry is a digest cut down to its id, title, date range, meeting count and time,
  // the fields a list entry carries.
  for (const auto& [id, at] : order) {
    const meeting::DigestResult d = library_digest(id, at);
    expected.push_back(support::json::to_value(
        meeting::DigestHistoryEntry{d.id, d.title, d.date_range, d.meeting_count, d.created_at}));
  }
  EXPECT_EQ(call("meeting_engine_list_digests"), reply(Value(std::move(expected))));
}

// ---- cached reads

meeting::MeetingIntelligenceResult library_minutes(std::string title) {
  // Fills the status, source and text fields and leaves the rest at their defaults, so a second
  // call with the same title gives an equal value to compare with.
  meeting::MeetingIntelligenceResult minutes;
  minutes.status = "completed";
  minutes.provider = "p";
  minutes.model = "m";
  minutes.transcript_source = "final";
  minutes.title = std::move(title);
  minutes.summary = "We met.";
  return minutes;
}

TEST_F(LibraryDispatch, CachedMinutesComeFromTheFolderNamedExactly) {
  write(meeting_folder("m-1") / "meeting.ai.json", meeting::encode_intelligence_result_file(library_minutes("One")));
  // Cut off after the key, so the file exists but cannot be parsed.
  write(meeting_folder("m-2") / "meeting.ai.json", "{\"summary\": ");

  EXPECT_EQ(call_on("meeting_engine_get_cached_intelligence", "m-1"),
            reply(support::json::to_value(library_minutes("One"))));
  // Damaged minutes are reported as an error with the path of the file, where damaged tags read as
  // none.
  CommandAnswer damaged = call_on("meeting_engine_get_cached_intelligence", "m-2");
  ASSERT_TRUE(damaged.rejected);
  EXPECT_TRUE(damaged.value.as_string().value_or("").starts_with(
      "failed to parse cached meeting intelligence " + (meeting_folder("m-2") / "meeting.ai.json").string() + ": "))
      << damaged.value.dump();
  // This command neither trims the id nor folds its case, and it answers null for a folder it does
  // not find.
  for (const std::string id : {" m-1", "M-1", "m-9"}) {
    EXPECT_EQ(call_on("meeting_engine_get_cached_intelligence", id), kNull) << id;
  }
}

TEST_F(LibraryDispatch, AMeetingFolderThatIsALinkIsNotReadThrough) {
  // Inside the temp folder so that it is cleaned up, but outside the meetings folder, which is
  // what matters to the commands.
  const fs::path outside = temp.path() / "elsewhere";
  write(outside / "meeting.ai.json", meeting::encode_intelligence_result_file(library_minutes("Outside")));
  write(outside / "meeting.transcript.txt", "outside words");
  // An ordinary folder with nothing cached in it, so the calls without an id have a real candidate
  // and still answer null.
  fs::create_directories(meeting_folder("real"));
  fs::create_directory_symlink(outside, meeting_folder("local-y"));

  const CommandAnswer refused = rejection("meeting folder is a link, not a folder: local-y");
  // Asked for by name, the link is refused with an error. Both files behind it are readable, so
  // following it would have returned their content.
  EXPECT_EQ(call_on("meeting_engine_get_cached_intelligence", "local-y"), refused);
  EXPECT_EQ(call_on("meeting_engine_get_cached_artifacts", "local-y"), refused);
  EXPECT_EQ(call("meeting_engine_get_cached_intelligence"), kNull) << "listed, the link is passed over";
  EXPECT_EQ(call("meeting_engine_get_cached_artifacts"), kNull);
}

TEST_F(LibraryDispatch, TagsThatCannotBeReadAreAnErrorAndNoTagIsSavedOverThem) {
  // A folder in the file's place makes the read itself fail, which is different from a file that
  // is missing or damaged.
  fs::create_directories(meeting_folder("m-1") / "meeting.tags.json");
  const CommandAnswer unreadable = rejection("failed to read meeting tags: Is a directory");
  EXPECT_EQ(call_on("meeting_engine_get_user_tags", "m-1"), unreadable);
  // The add must stop here: treating the failed read as "no tags" would let it save a new list
  // over whatever is there.
  EXPECT_EQ(call_on("meeting_engine_add_user_tag", "m-1", {{"tag", Value("new")}}), unreadable);
  EXPECT_EQ(call_on("meeting_engine_remove_user_tag", "m-1", {{"tag", Value("new")}}), unreadable);
  EXPECT_TRUE(fs::is_directory(meeting_folder("m-1") / "meeting.tags.json"));
}

TEST_F(LibraryDispatch, CachedArtifactsOfTheLiveMeetingComeWithoutAnId) {
  write(meeting_folder("older") / "meeting.transcript.txt", "[00:01 Bo] earlier");
  write(meeting_folder("live") / "mic.transcript.txt", "[00:02 You] now");
  // The live folder is made an hour older than the other one, so choosing the newest folder would
  // give "older". This comes after both writes, since writing would change the times again.
  fs::last_write_time(meeting_folder("live"), fs::last_write_time(meeting_folder("older")) - std::chrono::hours(1));
  start_capture("live");

  CommandAnswer answer = call("meeting_engine_get_cached_artifacts", Value(Object{{"meetingId", Value()}}));
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  // The field repeats the id that was asked for, so it is null here; the folder in the next field
  // tells which meeting was found.
  EXPECT_EQ(answer.value["meeting_id"], Value());
  EXPECT_EQ(answer.value["artifact_dir"], Value(meeting_folder("live").string()));
  // The live meeting has only the microphone's own transcript and no transcript of the whole
  // meeting, and the source says "track".
  EXPECT_EQ(answer.value["transcript_source"], Value("track"));
  EXPECT_EQ(answer.value["transcript"].as_string(), "[00:02 You] now");

  CommandAnswer named = call_on("meeting_engine_get_cached_artifacts", "older");
  EXPECT_EQ(named.value["meeting_id"], Value("older"));
  EXPECT_EQ(named.value["artifact_dir"], Value(meeting_folder("older").string()));
  // The id is not trimmed when it is looked up here, so a leading blank means no such folder.
  EXPECT_EQ(call_on("meeting_engine_get_cached_artifacts", " older"), kNull);

  write(meeting_folder("broken") / "meeting.transcript.final.json", "{");
  // A transcript file that cannot be parsed is an error and not an empty result.
  CommandAnswer broken = call_on("meeting_engine_get_cached_artifacts", "broken");
  ASSERT_TRUE(broken.rejected);
  EXPECT_TRUE(broken.value.as_string().value_or("").starts_with("failed to parse cached meeting transcript "))
      << broken.value.dump();
}

// ---- cancel, delete and the discarded ids

TEST_F(LibraryDispatch, CancelWithoutAJobKeepsAnEndedPhase) {
  struct Case {
    const char* phase;  // none: no state file
    std::string after;
  };
  // The first four phases are ends and stay as they are. The two unfinished ones, and a folder
  // without a state file, become cancelled, although no job was there to stop.
  const std::vector<Case> cases = {
      {"transcribed", "transcribed"}, {"summarized", "summarized"}, {"failed", "failed"},   {"cancelled", "cancelled"},
      {"transcribing", "cancelled"},  {"recording", "cancelled"},   {nullptr, "cancelled"},
  };
  for (const Case& c : cases) {
    const std::string label = c.phase ? c.phase : "no state file";
    // Clears the state the previous case left, which matters most for the case without a state
    // file.
    fs::remove_all(meeting_folder("m-1"));
    fs::create_directories(meeting_folder("m-1"));
    if (c.phase) {
      ASSERT_TRUE(meeting::write_meeting_state(meeting_folder("m-1"), c.phase, {}, fx.app.clock()).has_value());
    }
    EXPECT_EQ(call_on("meeting_engine_cancel_processing", "m-1"), kNull) << label;
    EXPECT_EQ(meeting::read_meeting_phase(meeting_folder("m-1")), c.after) << label;
  }
}

TEST_F(LibraryDispatch, CancelStopsTheMeetingsJobsAndMarksItCancelled) {
  write(meeting_folder("m-1") / "mic.wav", "x");
  // Without a job this phase would be kept, as the test above shows. Here a queued job is really
  // stopped, so even an ended phase gives way to "cancelled".
  ASSERT_TRUE(meeting::write_meeting_state(meeting_folder("m-1"), "transcribed", {}, fx.app.clock()));
  queue_job("m-1");
  queue_job("m-2");
  // Given with blanks around it: the folder's own job is the one stopped.
  EXPECT_EQ(call_on("meeting_engine_cancel_processing", " m-1 "), kNull);
  // Only the job of the named meeting leaves the queue.
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"m-2"});
  // The expected time is read from the fixture's clock, the same one the command uses, so the
  // whole state can be compared exactly.
  EXPECT_EQ(meeting::read_meeting_state(meeting_folder("m-1")),
            (meeting::MeetingProcessingState{"cancelled", meeting::now_unix_ms(fx.app.clock()),
                                             "processing cancelled by user"}));

  // The running job of a meeting without a folder is flagged, and that counts.
  engine->job_queue->state.lock()->running = "m-3";
  EXPECT_EQ(call_on("meeting_engine_cancel_processing", "m-3"), kNull);
  // A running job cannot simply be taken out of the queue, so its id is put among the cancel
  // requests.
  EXPECT_TRUE(engine->job_queue->state.lock()->cancel_requests.contains("m-3"));
  // No folder is made just to hold a state file.
  EXPECT_FALSE(fs::exists(meeting_folder("m-3")));

  // The id is well formed, but there is neither a job nor a folder, so there is nothing to cancel
  // and the command says so.
  EXPECT_EQ(call_on("meeting_engine_cancel_processing", "m-4"), rejection("This meeting is not being processed."));
  for (const std::string id : {"m 1", "m!1", "", "../m-1"}) {
    EXPECT_EQ(call_on("meeting_engine_cancel_processing", id), rejection("invalid meeting id")) << id;
  }
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"m-2"});
}

TEST_F(LibraryDispatch, DeletingRemovesTheFolderAndItsJobsAndHidesTheMeeting) {
  write(meeting_folder("m-1") / "audio" / "mic.wav", "x");
  write(meeting_folder("m-1") / "meeting.tags.json", R"({"tags":["a"]})");
  // Set beforehand to show that deleting adds the hidden flag to the entry and does not replace
  // it.
  ASSERT_EQ(call_on("meeting_engine_set_meeting_favorite", "m-1", {{"favorite", Value(true)}}), kNull);
  queue_job("m-1");
  EXPECT_EQ(call_on("meeting_engine_delete_meeting_files", "m-1"), kNull);
  // The folder holds a subfolder with a file, so the removal has to be recursive.
  EXPECT_FALSE(fs::exists(meeting_folder("m-1")));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{});
  // The entry outlives the files: favorite is kept from before and hidden is new.
  EXPECT_EQ(overrides().at("m-1"), (meeting::MeetingOverride{std::nullopt, true, true, {}, std::nullopt}));

  // No folder: only hidden.
  EXPECT_EQ(call_on("meeting_engine_delete_meeting_files", "gone"), kNull);
  EXPECT_TRUE(overrides().at("gone").hidden);
  for (const std::string id : {"m 1", "m!1", "..", "a/b"}) {
    EXPECT_EQ(call_on("meeting_engine_delete_meeting_files", id), rejection("invalid meeting id")) << id;
  }
  // Deleting by hand adds nothing to the ids the engine discarded.
  EXPECT_EQ(call("meeting_engine_take_discarded_meeting_ids"), reply(Value(Array{})));
}

TEST_F(LibraryDispatch, TheLiveMeetingIsNotDeleted) {
  write(meeting_folder("live") / "mic.wav", "x");
  queue_job("live");
  start_capture("live");
  // The padded id must be recognised too, so it has to be trimmed before it is compared with the
  // session's.
  for (const std::string id : {"live", " live "}) {
    EXPECT_EQ(call_on("meeting_engine_delete_meeting_files", id),
              rejection("Stop the live meeting before deleting it."))
        << id;
  }
  // The refusal comes before any change: the audio, the queued job and the overrides are all
  // untouched.
  EXPECT_TRUE(fs::exists(meeting_folder("live") / "mic.wav"));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"live"});
  EXPECT_FALSE(fs::exists(overrides_file()));

  // Once the capture has ended it goes like any other.
  engine->session.lock()->reset();
  // The same call now succeeds, so it was the session alone that protected the folder.
  EXPECT_EQ(call_on("meeting_engine_delete_meeting_files", "live"), kNull);
  EXPECT_FALSE(fs::exists(meeting_folder("live")));
}

TEST_F(LibraryDispatch, DeletingNeverFollowsALinkOutOfTheMeetingsFolder) {
  // Stands for data of the user's that a careless recursive removal would reach through the links.
  const fs::path outside = temp.make_folder("outside");
  write(outside / "keep.txt", "mine");
  // Here the meeting's folder is itself a link; further down an ordinary folder contains one. Both
  // ways out are tried.
  fs::create_directory_symlink(outside, meeting_folder("linked"));
  write(meeting_folder("m-1") / "mic.wav", "x");
  fs::create_directory_symlink(outside, meeting_folder("m-1") / "inner-link");

  EXPECT_EQ(call_on("meeting_engine_delete_meeting_files", "linked"), kNull);
  // symlink_status looks at the link itself. A plain exists would follow it and still find the
  // folder outside.
  EXPECT_FALSE(fs::exists(fs::symlink_status(meeting_folder("linked"))));
  EXPECT_EQ(call_on("meeting_engine_delete_meeting_files", "m-1"), kNull);
  EXPECT_FALSE(fs::exists(meeting_folder("m-1")));
  // Checked after both deletions, so neither link led the removal to its target.
  EXPECT_EQ(read_file_or_missing(outside / "keep.txt"), "mine");
  // Removing only the link still counts as a deletion, so the meeting is hidden like any other.
  EXPECT_TRUE(overrides().at("linked").hidden);
}

TEST_F(LibraryDispatch, DiscardedIdsAreHandedOverOnce) {
  // The ids are remembered by folder path and handed out as the folder's name, in the order they
  // were added. The middle one, "local-made-up", is left out of the answer.
  meeting::remember_removed_meeting_id(meeting_folder("empty-1"));
  meeting::remember_removed_meeting_id(meeting_folder("local-made-up"));
  meeting::remember_removed_meeting_id(meeting_folder("empty-2"));
  EXPECT_EQ(call("meeting_engine_take_discarded_meeting_ids"), reply(library_strings({"empty-1", "empty-2"})));
  // Taking the ids empties the list, so a second caller gets none of them.
  EXPECT_EQ(call("meeting_engine_take_discarded_meeting_ids"), reply(Value(Array{})));
}

}  // namespace
}  // namespace hesk::commands
