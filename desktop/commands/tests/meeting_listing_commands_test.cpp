// The meeting library's list, overview, id, clean-up, search, notes and actions commands through
// the real dispatcher, on meeting trees written into a private app-data folder.
#include "desktop/commands/meeting/meeting_listing_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using support::json::Array;
using support::json::Object;
using support::json::Value;

// One character but three bytes in UTF-8, which matters when a snippet is compared byte for byte.
// It stands only on a side where text was cut away.
constexpr std::string_view kEllipsis = "\u2026";

// Each test gets its own meetings folder, engine state and installed commands. Tests put files
// straight on disk through the helpers and then look at the answers of `call` and at what is left
// on disk, so the commands run exactly as the dispatcher would run them.
class MeetingListing : public shell::testing::ShellStateTest {
 public:
  // The settings and the engine state are put in place before the commands are installed, and the
  // meetings folder is made last. A test of a missing library therefore has to remove that folder
  // itself.
  MeetingListing() {
    // These settings outlive the fixture object, so the destructor resets them again. Without that
    // a later test would start with this test's folders.
    meeting::reset_meeting_settings_for_tests({folders, support::Env::hermetic(), nullptr});
    fx.states->manage(engine);
    install(fx.app, CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()});
    fs::create_directories(root());
  }
  ~MeetingListing() override {
    // The handler is dropped before the settings are reset, so no command can be dispatched
    // against settings that are already gone.
    fx.shell->set_command_handler({});
    meeting::reset_meeting_settings_for_tests({});
  }

  // Sends one command as the "main" window and waits for a bounded time. If no answer comes, the
  // test is marked as failed and a rejected placeholder is returned, so the caller never reads an
  // empty optional. The default payload is an empty object, for commands that take no arguments.
  CommandAnswer call(std::string_view name, Value payload = Value(Object{})) {
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(shell::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }

  fs::path root() const { return meeting::meetings_dir(*folders); }
  // The id is joined as it stands, without any check, so tests can also make folders whose names
  // the commands refuse, such as "has space" or ".digests".
  fs::path folder(std::string_view id) const { return root() / std::string(id); }

  // Makes the folder if needed and replaces any earlier content of the file. Binary mode keeps
  // line ends and invalid bytes exactly as given.
  fs::path write(std::string_view id, std::string_view name, std::string_view bytes) const {
    fs::create_directories(folder(id));
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before a command reads it.
    std::ofstream(folder(id) / std::string(name), std::ios::binary) << bytes;
    return folder(id) / std::string(name);
  }
  // Every sample has the same level: 0 gives a silent recording, and a level such as 3000 gives
  // one that counts as sound in the clean-up tests.
  void track(std::string_view id, std::string_view name, std::int16_t level) const {
    fs::create_directories(folder(id));
    meeting::testing::write_track(folder(id) / std::string(name), meeting::testing::constant_samples(16000, level));
  }
  // The empty id makes `folder` resolve to the meetings folder itself, so the overrides file lies
  // beside the meeting folders and not inside one. It is one JSON object keyed by meeting id.
  void overrides(std::string_view json) const { write("", ".user-overrides.json", json); }
  // Makes `id` the active capture by filling the engine's session under its lock. The lock is held
  // only for this one statement. No folder or file is created, so a test that needs them must make
  // them as well.
  void start_capture(std::string id) {
    *engine->session.lock() = meeting::ActiveMeetingSession{id, folder(id), {}, {}, 1};
  }

  // Initialised before the constructor body runs, which hands the same object to the state
  // manager. What a test changes here is therefore what the commands see.
  std::shared_ptr<meeting::MeetingEngineState> engine = std::make_shared<meeting::MeetingEngineState>();
};

// Builds the text of a finished meeting.ai.json. The tests read only the number of actions and
// decisions back, so entries of a kind are near copies of each other. Title and tags go in
// untouched, including blanks and odd case, to leave trimming and matching to the commands.
std::string minutes_json(std::string_view title, const std::vector<std::string>& tags, int actions, int decisions,
                         std::string_view summary = "A summary.") {
  Array tag_values;
  for (const std::string& tag : tags) tag_values.emplace_back(tag);
  Array action_values;
  for (int i = 0; i < actions; ++i) {
    action_values.emplace_back(Object{{"title", Value("Send the deck " + std::to_string(i))},
                                      {"assignee", Value("Ana")},
                                      {"due", Value()},
                                      {"evidence", Value("I will send it")}});
  }
  Array decision_values;
  for (int i = 0; i < decisions; ++i) {
    decision_values.emplace_back(Object{{"text", Value("Ship in June")}, {"evidence", Value("we ship in June")}});
  }
  return Value(Object{{"status", Value("completed")},
                      {"provider", Value("test")},
                      {"model", Value("m")},
                      {"latency_ms", Value(1)},
                      {"transcript_source", Value("final")},
                      {"title", Value(std::string(title))},
                      {"tags", Value(std::move(tag_values))},
                      {"summary", Value(std::string(summary))},
                      {"action_items", Value(std::move(action_values))},
                      {"decisions", Value(std::move(decision_values))}})
      .dump();
}

// Keeps the order of the rows, which the ordering checks rely on. `rows` must be an array, so
// callers first assert that the answer was not rejected. A row without a string id shows up as an
// empty string instead of being skipped.
std::vector<std::string> ids_of(const Value& rows) {
  std::vector<std::string> ids;
  for (const Value& row : *rows.get_array()) ids.emplace_back(row["id"].as_string().value_or(""));
  return ids;
}

// --- list and overviews ---

TEST_F(MeetingListing, ListShowsMeetingsWithFilesMinutesOrACaptureNewestFirst) {
  track("local-1700000000000-1", "mic.wav", 0);  // a silent capture is still a meeting on disk
  // An empty track file beside the silent one does not keep the meeting from being listed.
  write("local-1700000000000-1", "system.wav", "");
  // Notes alone do not make a folder a listed meeting: this one is absent from the six rows
  // expected below.
  write("notes-only", "meeting.notes.md", "just notes");
  // The padded title must come back trimmed. Of the three tags, the override "LAUNCH" removes
  // "Launch" whatever its case, but not "launch " with its trailing blank, so "ops" and "launch "
  // remain.
  write("minutes", "meeting.ai.json", minutes_json("  Budget review ", {"Launch", "ops", "launch "}, 2, 1));
  write("titled", "meeting.transcript.final.json", "{}");
  write("titled", "meeting.transcript.txt", "one two three");
  // This folder and the next hold a track like a real meeting, yet neither is listed, because a
  // leading dot and a space are not allowed in a meeting id.
  write(".digests", "mic.wav", "");
  write("has space", "mic.wav", "");
  write("local-0042", "mic.wav", "");   // leading zeros, no counter
  write("local-abc-1", "mic.wav", "");  // no number after the prefix
  // The folder stays empty. Only the active capture set on the next line gets it into the list,
  // with the status "live".
  fs::create_directories(folder("local-1800000000000-0"));
  start_capture("local-1800000000000-0");
  // The hidden flag does not drop "titled" from the list; it is only reported in the row.
  overrides(R"({"minutes": {"favorite": true, "dismissed_tags": ["LAUNCH"], "lark_doc_url": "https://docs.example/x"},
               "titled": {"title": "My own title", "hidden": true}})");
  // Folders without a time in their name are dated by their last write.
  const std::chrono::sys_time<std::chrono::milliseconds> when = std::chrono::sys_days{std::chrono::year{2021} / 1 / 1};
  // The dates are set after all files are written, since adding a file to a folder renews the
  // folder's own write time.
  for (const char* id : {"minutes", "titled", "local-abc-1"}) {
    fs::last_write_time(folder(id), fs::file_time_type::clock::from_sys(when));
  }
  // A second and a half later than the others, which puts "titled" ahead of them and shows that
  // milliseconds survive: 1609459200000 + 1500 = 1609459201500.
  fs::last_write_time(folder("titled"), fs::file_time_type::clock::from_sys(when + std::chrono::milliseconds(1500)));

  CommandAnswer answer = call("meeting_engine_list_meetings");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  const std::vector<std::string> ids = ids_of(answer.value);
  ASSERT_EQ(ids.size(), 6u) << answer.value.dump();
  // Both times come from the number in the folder name, and 1800000000000 is later than
  // 1700000000000. The folders' write times, which are from this test run, play no part.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2),
            (std::vector<std::string>{"local-1800000000000-0", "local-1700000000000-1"}));
  EXPECT_EQ(ids[2], "titled");
  // Equal creation times keep the listing's order, which the directory decides.
  EXPECT_EQ(std::set<std::string>(ids.begin() + 3, ids.begin() + 5), (std::set<std::string>{"minutes", "local-abc-1"}));
  // The name is read as 42 milliseconds after the epoch, so this meeting is the oldest. Had its
  // write time been used, it would have come before the folders dated 2021.
  EXPECT_EQ(ids[5], "local-0042");

  const Array& rows = *answer.value.get_array();
  // Returns a copy of the row, or a null value when the id is not listed, so a missing row fails
  // the comparison instead of stopping the test.
  auto row = [&](std::string_view id) {
    for (const Value& r : rows) {
      if (r["id"].as_string() == id) return r;
    }
    return Value();
  };
  // The whole text is compared, which also fixes the order of the fields and the absence of
  // `lark_doc_url` when no link is stored.
  EXPECT_EQ(row("local-1800000000000-0").dump(),
            R"({"id":"local-1800000000000-0","title":"Untitled meeting","status":"live","created_at_ms":1800000000000,)"
            R"("tags":[],"action_count":0,"decision_count":0,"word_count":0,"has_intelligence":false,"favorite":false,)"
            R"("hidden":false,"has_local_files":false})");
  // Minutes by themselves set `has_intelligence` but not `has_local_files`, although
  // meeting.ai.json lies in the folder.
  EXPECT_EQ(row("minutes").dump(),
            R"({"id":"minutes","title":"Budget review","status":"ended","created_at_ms":1609459200000,)"
            R"("tags":["ops","launch "],"action_count":2,"decision_count":1,"word_count":0,"has_intelligence":true,)"
            R"("favorite":true,"hidden":false,"has_local_files":false,"lark_doc_url":"https://docs.example/x"})");
  EXPECT_EQ(row("titled")["title"].as_string(), "My own title");
  EXPECT_EQ(row("titled")["created_at_ms"].as_u64(), 1609459201500u);
  // The three words are those of meeting.transcript.txt; the final transcript's JSON is an empty
  // object and adds none.
  EXPECT_EQ(row("titled")["word_count"].as_u64(), 3u);
  EXPECT_EQ(row("titled")["hidden"].as_bool(), true);
  EXPECT_EQ(row("titled")["has_local_files"].as_bool(), true);
  EXPECT_EQ(row("local-1700000000000-1")["has_local_files"].as_bool(), true);
  EXPECT_EQ(row("local-0042")["created_at_ms"].as_u64(), 42u);
  EXPECT_EQ(row("local-abc-1")["created_at_ms"].as_u64(), 1609459200000u);
}

TEST_F(MeetingListing, ListOfAMissingOrEmptyLibraryIsEmpty) {
  EXPECT_EQ(call("meeting_engine_list_meetings"), reply(Value(Array{})));
  // The first call saw an existing but empty folder. This one sees no folder at all, which must
  // give the same empty list and not an error.
  fs::remove_all(root());
  EXPECT_EQ(call("meeting_engine_list_meetings"), reply(Value(Array{})));
  // A poisoned capture lock counts as no capture: the empty folder of that meeting is not listed.
  fs::create_directories(folder("local-5-0"));
  start_capture("local-5-0");
  // Poisoning comes after `start_capture`, which needs the lock in working order to store the
  // session.
  meeting::testing::poison_mutex(engine->session);
  EXPECT_EQ(call("meeting_engine_list_meetings"), reply(Value(Array{})));
}

TEST_F(MeetingListing, OverviewsAnswerEveryIdAskedFor) {
  // One of the two tags is dismissed below with a different case, "ops" against "Ops", leaving
  // "Launch" alone.
  write("minutes", "meeting.ai.json", minutes_json("   ", {"Launch", "Ops"}, 1, 3));
  write("minutes", "mic.transcript.txt", "four words said here");
  // The second key is not a valid meeting id, yet its stored title, favourite flag and link are
  // still reported, since they come from this file and not from a folder.
  overrides(R"({"minutes": {"dismissed_tags": ["ops"]},
               "bad id!": {"title": "Kept anyway", "favorite": true, "lark_doc_url": "x"}})");
  CommandAnswer answer = call(
      "meeting_engine_get_meeting_overviews",
      Value(
          Object{{"meetingIds", Value(Array{Value("minutes"), Value("bad id!"), Value("ghost"), Value("minutes")})}}));
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  const Object& reply_object = *answer.value.get_object();
  // Four ids were asked for but "minutes" appears twice, and the answer is an object keyed by id,
  // so three entries remain.
  EXPECT_EQ(reply_object.size(), 3u);
  // A blank minutes title gives no title field at all; the transcript text is a local file.
  EXPECT_EQ(answer.value["minutes"].dump(),
            R"({"tags":["Launch"],"action_count":1,"decision_count":3,"word_count":4,"has_intelligence":true,)"
            R"("favorite":false,"hidden":false,"has_local_files":true})");
  EXPECT_EQ(answer.value["bad id!"].dump(),
            R"({"title":"Kept anyway","tags":[],"action_count":0,"decision_count":0,"word_count":0,)"
            R"("has_intelligence":false,"favorite":true,"hidden":false,"has_local_files":false,"lark_doc_url":"x"})");
  // An id with neither a folder nor an override still gets an entry with zeros and false flags, so
  // a caller finds every id it asked for.
  EXPECT_EQ(answer.value["ghost"].dump(),
            R"({"tags":[],"action_count":0,"decision_count":0,"word_count":0,"has_intelligence":false,)"
            R"("favorite":false,"hidden":false,"has_local_files":false})");

  EXPECT_EQ(call("meeting_engine_get_meeting_overviews", Value(Object{{"meetingIds", Value(Array{})}})),
            reply(Value(Object{})));
  // A plain string in place of the list is refused, not treated as a list of one.
  EXPECT_TRUE(call("meeting_engine_get_meeting_overviews", Value(Object{{"meetingIds", Value("minutes")}})).rejected);
}

TEST_F(MeetingListing, NewMeetingIdsCountWithinOneMillisecond) {
  const std::string first = std::string(call("meeting_engine_new_local_meeting").value.as_string().value_or(""));
  const std::string second = std::string(call("meeting_engine_new_local_meeting").value.as_string().value_or(""));
  // The time is taken from the fixture's clock, the same source the ids are checked against. Both
  // ids must carry the same millisecond, so only the counter after the last dash can tell them
  // apart.
  const std::string prefix = "local-" + std::to_string(meeting::now_unix_ms(*fx.clock)) + "-";
  // Asserted, not just expected: the number parsing below would throw on an id of another shape.
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  ASSERT_TRUE(second.starts_with(prefix)) << second;
  // Only the step between the two counters is checked, so the test does not depend on where the
  // counter starts.
  EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
  // Handing out an id leaves the disk alone; no folder exists for it yet.
  EXPECT_FALSE(fs::exists(folder(first)));
}

// --- clean-up ---

TEST_F(MeetingListing, ClearEmptyMeetingsRemovesOnlyWhatHoldsNothing) {
  // One folder per case: `make` fills it, and `kept` says whether it must survive the clean-up.
  // The lambdas take the fixture as an argument so that the table can be built first and run
  // later.
  struct Case {
    const char* id;
    std::function<void(MeetingListing&)> make;
    bool kept;
  };
  // The limits lie between neighbouring cases: four transcript words are removed and five are
  // kept. Notes, manual actions, tags and minutes keep a folder by the mere presence of their
  // file, even with "{}" or broken JSON inside. A silent track is removed unless an override or
  // the active capture protects it.
  const std::vector<Case> cases = {
      {"favourite", [](MeetingListing& t) { t.track("favourite", "mic.wav", 0); }, true},
      {"titled", [](MeetingListing& t) { t.track("titled", "mic.wav", 0); }, true},
      {"minutes", [](MeetingListing& t) { t.write("minutes", "meeting.ai.json", "not even JSON"); }, true},
      {"four-words", [](MeetingListing& t) { t.write("four-words", "meeting.transcript.txt", "one two three four"); },
       false},
      {"five-words",
       [](MeetingListing& t) { t.write("five-words", "meeting.transcript.txt", "one two three four five"); }, true},
      {"speaking",
       [](MeetingListing& t) {
         // One silent track does not condemn the meeting when the other one has sound, so both
         // tracks must be looked at.
         t.track("speaking", "mic.wav", 0);
         t.track("speaking", "system.wav", 3000);
       },
       true},
      {"silent",
       [](MeetingListing& t) {
         // Silence in one track and an unreadable other one together still count as nothing
         // recorded.
         t.track("silent", "mic.wav", 0);
         t.write("silent", "system.wav", "not a wav");
       },
       false},
      {"cut-short",
       [](MeetingListing& t) {
         // A capture killed before its header was finished: repaired, then measured.
         t.track("cut-short", "mic.wav", 3000);
         // Opened for both reading and writing, because opening for writing alone would empty the
         // file and lose the samples.
         std::fstream file(t.folder("cut-short") / "mic.wav", std::ios::in | std::ios::out | std::ios::binary);
         // In a plain 44-byte WAV header the length of the sample data stands at bytes 40 to 43.
         // Zeroing it makes the header claim no samples while they are all still there, so the
         // case is kept only if the length is worked out anew.
         file.seekp(40);
         // The length is passed explicitly, since as text the literal would end at its first zero
         // byte.
         file.write("\0\0\0\0", 4);
       },
       true},
      {"empty", [](MeetingListing& t) { fs::create_directories(t.folder("empty")); }, false},
      {"live",
       [](MeetingListing& t) {
         // The same silent track that gets "silent" removed; only the active capture makes the
         // difference.
         t.track("live", "mic.wav", 0);
         t.start_capture("live");
       },
       true},
      {"notes", [](MeetingListing& t) { t.write("notes", "meeting.notes.md", "my notes"); }, true},
      {"actions", [](MeetingListing& t) { t.write("actions", "meeting.manual-actions.json", "{}"); }, true},
      {"tags", [](MeetingListing& t) { t.write("tags", "meeting.tags.json", "{}"); }, true},
      {".digests", [](MeetingListing& t) { fs::create_directories(t.folder(".digests")); }, true},
  };
  for (const Case& c : cases) c.make(*this);
  // A favourite or a title of the user's own keeps a silent meeting. The hidden flag does not, so
  // "empty" still goes.
  overrides(R"({"favourite": {"favorite": true}, "titled": {"title": "Keep me"}, "empty": {"hidden": true}})");
  // The folders are older than the clean-up, as a finished meeting's are.
  for (const Case& c : cases) {
    // Must come after every file is written. A folder that looks changed since the clean-up began
    // is left alone, and the cases expected to go would then stay.
    fs::last_write_time(folder(c.id), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  std::size_t removed = 0;
  // Counted from the table so that a new case needs no second edit; at present it gives 3:
  // four-words, silent and empty.
  for (const Case& c : cases) removed += c.kept ? 0 : 1;
  EXPECT_EQ(call("meeting_engine_clear_empty_meetings"), reply(Value(removed)));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder(c.id)), c.kept) << c.id;
  EXPECT_TRUE(fs::exists(root() / ".user-overrides.json"));
  // A second run finds nothing more to remove, so the first one left no half-emptied folder that
  // would count again.
  EXPECT_EQ(call("meeting_engine_clear_empty_meetings"), reply(Value(0)));
}

TEST_F(MeetingListing, ClearEmptyMeetingsKeepsAFolderChangedWhileItRuns) {
  // Written just now, as a capture starting during the clean-up would be.
  fs::create_directories(folder("local-1-0"));
  // A time five seconds ahead is later than the start of the clean-up however coarse the file
  // system's clock is. The folder is empty, so nothing but this time protects it.
  fs::last_write_time(folder("local-1-0"), fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(call("meeting_engine_clear_empty_meetings"), reply(Value(0)));
  EXPECT_TRUE(fs::exists(folder("local-1-0")));
  fs::remove_all(root());
  EXPECT_EQ(call("meeting_engine_clear_empty_meetings"), reply(Value(0)));
}

TEST_F(MeetingListing, ClearEmptyMeetingsDoesNotCountAFolderItCouldNotRemove) {
  // The superuser may delete from a folder without write permission, so the failure this test
  // needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "file rights do not bind the superuser";
  fs::create_directories(folder("stuck") / "inner");
  // The file has to exist before the rights are taken away, because nothing can be created in
  // "inner" afterwards.
  std::ofstream(folder("stuck") / "inner" / "file.txt") << "x";
  // Deleting a file needs write permission on the folder that holds it. Without it file.txt stays,
  // and so do the folders above it.
  fs::permissions(folder("stuck") / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directories(folder("gone"));
  for (const char* id : {"stuck", "gone"}) {
    fs::last_write_time(folder(id), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // One folder fails and the other is still handled: the failure neither stops the run nor rejects
  // the call, and only "gone" is counted.
  EXPECT_EQ(call("meeting_engine_clear_empty_meetings"), reply(Value(1)));
  // The rights are given back so that the private folder can be deleted after the test.
  fs::permissions(folder("stuck") / "inner", fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(folder("gone")));
}

// --- search ---

Value search_args(std::string query, std::vector<std::pair<std::string, std::string>> meetings) {
  Array list;
  for (auto& [id, title] : meetings) list.emplace_back(Object{{"id", Value(id)}, {"title", Value(title)}});
  return Value(Object{{"query", Value(std::move(query))}, {"meetings", Value(std::move(list))}});
}

TEST_F(MeetingListing, SearchScoresFieldsAndCutsSnippets) {
  // The blank lines around the sentence must not show up in the snippet.
  write("budget", "meeting.transcript.txt", "\n\nWe need the Q3 numbers by Friday.\n");
  // Both tags are dismissed by the overrides below, but "hidden" is also among the user's own tags
  // and stays searchable through those.
  write("tagged", "meeting.ai.json", minutes_json("t", {"Roadmap", "Hidden"}, 0, 0));
  // The line break is two characters, and each becomes a space, hence the double space in the
  // expected snippet.
  write("tagged", "meeting.notes.md", "Roadmap notes\r\nline two");
  write("tagged", "meeting.tags.json", R"({"tags": ["hidden"]})");
  // A final transcript of blanks only does not count, so the search falls back to the plain
  // transcript.
  write("planning", "meeting.transcript.final.txt", "   ");
  write("planning", "meeting.transcript.txt", "the PLANNING session");
  // Accents are kept apart: the query "cafe" must not find "café".
  write("cafe", "meeting.notes.md", "a café chat");
  // The capital sigma ending the second word has to match the final sigma at the end of the query.
  write("greek", "meeting.notes.md", "Η ΟΔΟΣ ΕΙΝΑΙ ΚΛΕΙΣΤΗ");
  // A blank title of the user's own does not replace the title sent with the request, so "kept
  // title" is still found.
  overrides(R"({"tagged": {"dismissed_tags": ["ROADMAP", "hidden"]}, "spaces": {"title": "   "}})");

  struct Case {
    const char* query;
    std::vector<std::pair<std::string, std::string>> meetings;
    std::string hits;  // the reply, compact
  };
  // A query word scores 6 in the title, 5 in the tags, 4 in the notes and 1 in the transcript. For
  // "budget q3" that makes 6 + 1 = 7, while "Budget only" drops out because every word must be
  // found somewhere. A repeated word counts each time, so "plan plan" gives 12. Hits in titles or
  // tags alone carry no snippet.
  const std::vector<Case> cases = {
      {"budget q3",
       {{"budget", "Budget plan"}, {"other", "Budget only"}},
       R"([{"id":"budget","score":7,"matched_in":["title","transcript"],"snippet":"We need the Q3 numbers by Friday."}])"},
      {"plan plan", {{"x", "plan"}}, R"([{"id":"x","score":12,"matched_in":["title"]}])"},
      {"Plan",
       {{"planning", ""}},
       R"([{"id":"planning","score":1,"matched_in":["transcript"],"snippet":"the PLANNING session"}])"},
      {"cafe", {{"cafe", ""}}, "[]"},
      // The dismissed "Roadmap" is not searched as a tag; the user's own "hidden" is.
      {"roadmap",
       {{"tagged", ""}},
       R"([{"id":"tagged","score":4,"matched_in":["notes"],"snippet":"Roadmap notes  line two"}])"},
      {"hidden", {{"tagged", ""}}, R"([{"id":"tagged","score":5,"matched_in":["tags"]}])"},
      {"kept", {{"spaces", "kept title"}}, R"([{"id":"spaces","score":6,"matched_in":["title"]}])"},
      {"\u03BF\u03B4\u03BF\u03C2",
       {{"greek", ""}},
       R"([{"id":"greek","score":4,"matched_in":["notes"],"snippet":"Η ΟΔΟΣ ΕΙΝΑΙ ΚΛΕΙΣΤΗ"}])"},
      // Equal scores keep the request's order; an invalid id is searched by its title alone.
      {"same",
       {{"b", "same"}, {"bad id!", "same"}, {"a", "same"}, {"b", "same"}},
       R"([{"id":"b","score":6,"matched_in":["title"]},{"id":"bad id!","score":6,"matched_in":["title"]},)"
       R"({"id":"a","score":6,"matched_in":["title"]},{"id":"b","score":6,"matched_in":["title"]}])"},
      {"   ", {{"x", "anything"}}, "[]"},
  };
  for (const Case& c : cases) {
    CommandAnswer answer = call("meeting_engine_search_meetings", search_args(c.query, c.meetings));
    ASSERT_FALSE(answer.rejected) << c.query << ": " << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), c.hits) << c.query;
  }
}

TEST_F(MeetingListing, SearchRejectsAMalformedListEvenForABlankQuery) {
  for (const char* query : {"  ", "word"}) {
    // The list is checked before the blank query is answered with no hits, so a meeting without an
    // id is refused in both rounds.
    Value args(Object{{"query", Value(query)}, {"meetings", Value(Array{Value(Object{{"title", Value("no id")}})})}});
    EXPECT_TRUE(call("meeting_engine_search_meetings", args).rejected) << query;
  }
  // A meeting may also be sent as a pair, id first and title second. The query "x" matches the
  // second element, which shows the order.
  Value array_form(Object{{"query", Value("x")}, {"meetings", Value(Array{Value(Array{Value("m"), Value("x")})})}});
  EXPECT_EQ(call("meeting_engine_search_meetings", array_form).value.dump(),
            R"([{"id":"m","score":6,"matched_in":["title"]}])");
}

TEST_F(MeetingListing, SearchSnippetWindows) {
  // `after` is counted from the first letter of MATCH and includes its five letters, so note(10,
  // 290) is 300 characters long. The test against 5 keeps the unsigned subtraction from wrapping
  // round.
  auto note = [](std::size_t before, std::size_t after) {
    return std::string(before, 'a') + "MATCH" + std::string(after > 5 ? after - 5 : 0, 'b');
  };
  struct Case {
    const char* name;
    std::string text;
    std::string snippet;
  };
  // The window reaches 49 characters back from the match and 120 forward from its first letter.
  // With 200 before, 151 are cut and an ellipsis takes their place; with exactly 49 or 120 nothing
  // is cut and there is no ellipsis.
  const std::vector<Case> cases = {
      {"10 before in 300", note(10, 290), note(10, 120) + std::string(kEllipsis)},
      {"200 before in 300", note(200, 100), std::string(kEllipsis) + note(49, 100)},
      {"exactly 49 before", note(49, 10), note(49, 10)},
      {"50 before", note(50, 10), std::string(kEllipsis) + note(49, 10)},
      {"exactly 120 from the match", note(0, 120), note(0, 120)},
      {"121 from the match", note(0, 121), note(0, 120) + std::string(kEllipsis)},
      // Lower-casing makes each "İ" three bytes; the window still counts the note's own characters.
      {"longer lower case before",
       [] {
         // Sixty characters stand before the match, two bytes each as written. A position taken
         // from the longer lower-case text would point past the right place in the note.
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\u0130";
         return s + "MATCH";
       }(),
       std::string(kEllipsis) +
           [] {
             std::string s;
             // Forty-nine of the sixty remain, the same window as for plain letters.
             for (int i = 0; i < 49; ++i) s += "\u0130";
             return s + "MATCH";
           }()},
  };
  for (const Case& c : cases) {
    // The same file is overwritten in each round, so every search must read the note anew.
    write("snip", "meeting.notes.md", c.text);
    CommandAnswer answer = call("meeting_engine_search_meetings", search_args("match", {{"snip", ""}}));
    // Asserted because the next line reads the first hit.
    ASSERT_EQ(answer.value.get_array()->size(), 1u) << c.name;
    EXPECT_EQ(answer.value[0]["snippet"].as_string(), c.snippet) << c.name;
  }
}

// --- notes and actions ---

TEST_F(MeetingListing, NotesAreStoredExactlyAndBlankNotesRemoveTheFile) {
  const Value id("m-1");
  // Reading notes that were never saved gives empty text and, as the next check shows, does not
  // create the meeting's folder.
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", id}})), reply(Value("")));
  EXPECT_FALSE(fs::exists(folder("m-1")));

  EXPECT_EQ(call("meeting_engine_set_notes", Value(Object{{"meetingId", id}, {"notes", Value(" word \n")}})), kNull);
  std::ifstream file(folder("m-1") / "meeting.notes.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), " word \n");
  // Blanks around the id are trimmed, so this reaches the same meeting. The notes come back with
  // their own blanks intact.
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", Value(" m-1 ")}})), reply(Value(" word \n")));

  // Text of nothing but white space counts as blank, and saving it deletes the file instead of
  // storing the blanks.
  EXPECT_EQ(call("meeting_engine_set_notes", Value(Object{{"meetingId", id}, {"notes", Value(" \t\n ")}})), kNull);
  EXPECT_FALSE(fs::exists(folder("m-1") / "meeting.notes.md"));
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", id}})), reply(Value("")));

  // The byte C3 opens a two-byte UTF-8 character, but 28 cannot be its second byte. Notes that are
  // not valid UTF-8 read as empty, not as an error.
  write("m-1", "meeting.notes.md", "bad \xC3\x28 bytes");
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", id}})), reply(Value("")));

  // A slash or ".." would lead out of the meeting's folder, a blank id would name the meetings
  // folder itself, and a dot is not allowed anywhere in an id.
  for (const char* bad : {"a/b", "..", " ", "m.1"}) {
    EXPECT_EQ(call("meeting_engine_set_notes", Value(Object{{"meetingId", Value(bad)}, {"notes", Value("x")}})),
              rejection("invalid meeting id"))
        << bad;
  }
}

// Every file below `folder` with its bytes and rights, to tell that nothing there changed.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  // Keyed by path, so comparing two of these maps also shows files that were added or removed.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().string()] = std::to_string(static_cast<unsigned>(entry.status().permissions())) + ":" +
                                 std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Links planted in the meetings folder: one in place of a meeting folder and one in place of a
// meeting's notes file. Neither is listed, read or written through.
TEST_F(MeetingListing, LinksInTheMeetingsFolderLeadNowhereOutsideIt) {
  const fs::path outside = temp.path() / "elsewhere";
  fs::create_directories(outside);
  std::ofstream(outside / "meeting.notes.md") << "outside notes";
  std::ofstream(outside / "secret.md") << "secret words";
  // The track makes the target look like a real meeting, so following the link would put
  // "local-evil" in the list.
  meeting::testing::write_track(outside / "mic.wav", meeting::testing::constant_samples(16000, 1000));
  fs::create_directory_symlink(outside, folder("local-evil"));
  // A real folder with a real track, so this meeting is listed and only its notes file is a link.
  track("linked-notes", "mic.wav", 1000);
  fs::create_symlink(outside / "secret.md", folder("linked-notes") / "meeting.notes.md");
  // Taken after everything is planted and before the first command, so any difference at the end
  // comes from the commands.
  const auto before = files_below(outside);

  CommandAnswer listed = call("meeting_engine_list_meetings");
  ASSERT_FALSE(listed.rejected) << listed.value.dump();
  EXPECT_EQ(ids_of(listed.value), std::vector<std::string>{"linked-notes"});
  CommandAnswer overviews =
      call("meeting_engine_get_meeting_overviews", Value(Object{{"meetingIds", Value(Array{Value("local-evil")})}}));
  ASSERT_FALSE(overviews.rejected) << overviews.value.dump();
  // Overviews do not refuse the linked id; they answer it like a meeting with no files of its own.
  EXPECT_EQ(overviews.value["local-evil"]["has_local_files"], Value(false)) << overviews.value.dump();

  // Reading and writing commands must all give this same refusal, which names the id.
  const CommandAnswer refused = rejection("meeting folder is a link, not a folder: local-evil");
  const Value evil("local-evil");
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", evil}})), refused);
  EXPECT_EQ(call("meeting_engine_set_notes", Value(Object{{"meetingId", evil}, {"notes", Value("planted")}})), refused);
  EXPECT_EQ(call("meeting_engine_add_user_tag", Value(Object{{"meetingId", evil}, {"tag", Value("planted")}})),
            refused);
  EXPECT_EQ(call("meeting_engine_set_manual_actions", Value(Object{{"meetingId", evil}, {"items", Value(Array{})}})),
            refused);

  const Value linked("linked-notes");
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", linked}})), reply(Value("")))
      << "the notes were read through the link";
  // Saving puts a regular file in place of the link. Writing through it would have changed
  // secret.md, which the comparison at the end would show.
  EXPECT_EQ(call("meeting_engine_set_notes", Value(Object{{"meetingId", linked}, {"notes", Value("mine")}})), kNull);
  EXPECT_FALSE(fs::is_symlink(folder("linked-notes") / "meeting.notes.md"));
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", linked}})), reply(Value("mine")));

  EXPECT_EQ(files_below(outside), before) << "something outside the app-data folder changed";
}

TEST_F(MeetingListing, ABlankSaveThatCannotRemoveTheFileIsRefused) {
  // A folder where the file would be cannot be removed as a file, even by the superuser.
  fs::create_directories(folder("m-2") / "meeting.notes.md");
  // The folder must not be empty, because the standard library's file removal also deletes an
  // empty folder.
  std::ofstream(folder("m-2") / "meeting.notes.md" / "inside") << "x";
  CommandAnswer notes =
      call("meeting_engine_set_notes", Value(Object{{"meetingId", Value("m-2")}, {"notes", Value("")}}));
  ASSERT_TRUE(notes.rejected);
  // Only the start is compared, since the rest is the system's own wording for the failure.
  EXPECT_TRUE(notes.value.as_string().value_or("").starts_with("failed to delete notes: ")) << notes.value.dump();

  fs::create_directories(folder("m-2") / "meeting.manual-actions.json" / "inside");
  CommandAnswer actions =
      call("meeting_engine_set_manual_actions", Value(Object{{"meetingId", Value("m-2")}, {"items", Value(Array{})}}));
  ASSERT_TRUE(actions.rejected);
  EXPECT_TRUE(actions.value.as_string().value_or("").starts_with("failed to delete manual actions: "))
      << actions.value.dump();
}

TEST_F(MeetingListing, NotesThatCannotBeReadAreAnErrorNotEmptyNotes) {
  // A missing file gives empty notes, but something that exists and cannot be read must be
  // reported. Otherwise a user could take the blank page for the real notes and save over them.
  fs::create_directories(folder("m-4") / "meeting.notes.md");
  EXPECT_EQ(call("meeting_engine_get_notes", Value(Object{{"meetingId", Value("m-4")}})),
            rejection("failed to read notes: Is a directory"));
}

TEST_F(MeetingListing, ManualActionsAreNormalisedStoredAndReadLeniently) {
  // Takes any value as the item list, so the same helper can also send malformed ones.
  auto set = [&](Value items) {
    return call("meeting_engine_set_manual_actions", Value(Object{{"meetingId", Value("m-3")}, {"items", items}}));
  };
  auto get = [&] { return call("meeting_engine_get_manual_actions", Value(Object{{"meetingId", Value("m-3")}})); };
  const fs::path file = folder("m-3") / "meeting.manual-actions.json";
  // Reads the stored bytes directly, since the answer of `get` would not show the layout or an
  // unwanted field.
  auto file_text = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  EXPECT_EQ(get(), reply(Value(Array{})));
  // Titles are trimmed at the ends only, so the double space inside stays. The blank title is
  // dropped, a missing flag becomes false, the unknown field is not stored, and a pair is read as
  // title and flag. Four items go in and three are stored.
  EXPECT_EQ(set(Value(Array{Value(Object{{"title", Value("  Send  the deck ")}, {"done", Value(true)}}),
                            Value(Object{{"title", Value("   ")}, {"done", Value(false)}}),
                            Value(Object{{"title", Value("No flag")}, {"extra", Value(1)}}),
                            Value(Array{Value("As a pair"), Value(true)})})),
            kNull);
  EXPECT_EQ(file_text(),
            "{\n  \"items\": [\n    {\n      \"title\": \"Send  the deck\",\n      \"done\": true\n    },\n"
            "    {\n      \"title\": \"No flag\",\n      \"done\": false\n    },\n"
            "    {\n      \"title\": \"As a pair\",\n      \"done\": true\n    }\n  ]\n}");
  EXPECT_EQ(
      get().value.dump(),
      R"([{"title":"Send  the deck","done":true},{"title":"No flag","done":false},{"title":"As a pair","done":true}])");

  // A bad item refuses the whole call and leaves the file as it was.
  const std::string before = file_text();
  // In turn: an item without a title, a pair with a third element, a bare number, and an object
  // where the list should be.
  for (Value bad :
       {Value(Array{Value(Object{{"done", Value(true)}})}),
        Value(Array{Value(Array{Value("a"), Value(true), Value(1)})}), Value(Array{Value(7)}), Value(Object{})}) {
    EXPECT_TRUE(set(bad).rejected) << bad.dump();
  }
  EXPECT_EQ(file_text(), before);

  // After the blank item is dropped nothing is left, so the file is removed just as for an empty
  // list.
  EXPECT_EQ(set(Value(Array{Value(Object{{"title", Value(" ")}})})), kNull);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(get(), reply(Value(Array{})));

  // Unknown fields in an item or beside the list are ignored, and the missing flag reads as false.
  write("m-3", "meeting.manual-actions.json", R"({"items": [{"title": "Kept", "note": 1}], "version": 2})");
  EXPECT_EQ(get().value.dump(), R"([{"title":"Kept","done":false}])");
  // One item without a title spoils the whole file: the answer is an empty list, not the one good
  // item.
  write("m-3", "meeting.manual-actions.json", R"({"items": [{"title": "Kept"}, {"done": true}]})");
  EXPECT_EQ(get(), reply(Value(Array{})));
  write("m-3", "meeting.manual-actions.json", "{ broken");
  EXPECT_EQ(get(), reply(Value(Array{})));
  EXPECT_EQ(call("meeting_engine_get_manual_actions", Value(Object{{"meetingId", Value("no/good")}})),
            rejection("invalid meeting id"));
}

}  // namespace
}  // namespace hesk::commands
