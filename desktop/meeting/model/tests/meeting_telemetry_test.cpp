// The meeting telemetry file on temporary meeting folders: its written form, the life cycle from
// capture start to the session record, and the edge cases of each operation.
#include "desktop/meeting/model/meeting_telemetry.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/provider_usage.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file_or_missing;

// SetUp stores this id at Glossmere/device_id below the temporary local app data folder, and
// telemetry_session expects it in the record, so finalize has to reach it through the folder
// provider it is given.
constexpr const char* kTelemetryDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The largest time a draft can hold. The start and refresh calls take unsigned 64-bit values while
// the record keeps signed ones, so larger inputs have to end up here instead of turning negative.
constexpr std::int64_t kTelemetryMaxMs = std::numeric_limits<std::int64_t>::max();

// Builds what the file holds between start and finalize: schema version 1, no session and no usage
// rows. Without an organisation the optional stays empty, which the written form shows by leaving
// the member out.
TelemetryArtifact telemetry_draft(std::string id, std::int64_t start, std::int64_t end,
                                  std::optional<std::string> org = std::nullopt) {
  return TelemetryArtifact{1, SessionDraft{std::move(id), start, end}, std::move(org), std::nullopt, {}};
}

// The session record finalize writes for this test's device and build.
SessionPayload telemetry_session(const TelemetryArtifact& draft, std::string title, std::string status, double seconds,
                                 std::int32_t words) {
  // Id, start and end are copied from the draft, so a caller that wants another end has to move it
  // in the draft first. The transcription members keep their defaults and are set by the tests
  // that expect them.
  SessionPayload session;
  session.client_session_id = draft.draft.client_session_id;
  session.title = std::move(title);
  session.status = std::move(status);
  session.started_at_ms = draft.draft.started_at_ms;
  session.ended_at_ms = draft.draft.ended_at_ms;
  session.duration_seconds = seconds;
  session.transcript_word_count = words;
  session.device_id = kTelemetryDeviceId;
  // Finalize is passed neither platform nor version, so these two literals match only in a build
  // that reports the same values.
  session.platform = "linux";
  session.app_version = "2.4.4";
  return session;
}

// A row for meeting m-1 whose token counts and latency stay at their defaults. The edge case table
// needs it merely as something that a refresh of the draft must not lose.
ProviderUsagePayload telemetry_row(std::string key) {
  ProviderUsagePayload row;
  row.client_session_id = "m-1";
  row.idempotency_key = std::move(key);
  row.credential_scope = "tolvane_bundled";
  row.provider = "deepseek";
  row.model = "deepseek-v4-pro";
  row.feature_stage = "meeting_chat";
  row.result_status = "success";
  return row;
}

// Gives every test its own temporary tree with a device id and an empty folder for meeting m-1.
// Tests reach the code under test through that folder and look at the result either as raw text or
// as a decoded artifact.
class MeetingTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a folder
    // that was not created.
    ASSERT_TRUE(temp.ok());
    folders.local_app_data_folder = temp.path();
    temp.write("Glossmere/device_id", kTelemetryDeviceId);
    folder = temp.make_folder("Glossmere/meetings/m-1");
  }

  fs::path file() const { return folder / kTelemetryFileName; }
  // Yields the text "<missing>" when there is no file, which lets a comparison of texts also prove
  // that no file was created.
  std::string text() const { return read_file_or_missing(file()); }
  void put(const TelemetryArtifact& artifact) const {
    // TempFolder writes to paths relative to its root, so the absolute file path is made relative
    // first.
    temp.write(file().lexically_relative(temp.path()), encode(artifact));
  }
  // Takes text that no encoder would produce, such as "{}" or an object followed by further
  // characters.
  void put_text(std::string_view text) const { temp.write(file().lexically_relative(temp.path()), text); }
  void put_meeting_file(std::string_view name, std::string_view text) const {
    temp.write((folder / name).lexically_relative(temp.path()), text);
  }
  static std::string encode(const TelemetryArtifact& artifact) { return encode_telemetry_artifact(artifact); }

  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;
  fs::path folder;
  // Shared because a running usage holds on to it: finish_provider_usage gets no clock, yet it has
  // to measure the time that passed since the begin call. Wall time starts at 1704067200000 ms.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
};

// Follows one file through start, a usage row, the stop, finalize and a late row. Each step reads
// what the previous one left on disk, so the steps cannot be reordered or split up.
TEST_F(MeetingTelemetryTest, ALifeFromCaptureStartToTheSessionRecord) {
  // At capture start the end is not known yet, so it is given as equal to the start. The spaces
  // around the organisation id must be gone in the file.
  start_meeting_telemetry(folder, "m-1", 1704067200000, 1704067200000, "  org-7 ");
  EXPECT_EQ(text(),
            "{\n  \"schema_version\": 1,\n  \"draft\": {\n    \"client_session_id\": \"m-1\",\n"
            "    \"started_at_ms\": 1704067200000,\n    \"ended_at_ms\": 1704067200000\n  },\n"
            "  \"origin_org_id\": \"org-7\",\n  \"provider_usage\": []\n}");
  // The write goes through a temporary sibling; one left behind would mean that it was not moved
  // over the real file.
  EXPECT_FALSE(fs::exists(support::tmp_path_for(file())));

  // Clean-up inside the transcription job, before the stop's refresh lands in the file.
  auto cleanup = begin_provider_usage(folder, "transcript_cleanup", "deepseek", "deepseek-v4-pro", true, clock);
  ASSERT_TRUE(cleanup.active());
  // Copied now because finishing moves the handle away, and the row read back later is identified
  // by this key.
  const std::string cleanup_key = cleanup.idempotency_key();
  // Moves the measured and the wall time together: the row must show a latency of 1500 and a time
  // of 1704067200000 + 1500 = 1704067201500.
  clock->advance(std::chrono::milliseconds(1500));
  finish_provider_usage(std::move(cleanup), {120, 100, 20, 40, 5});

  // The stop refreshes the draft's end and keeps the rows and the organisation; a second
  // organisation id is not taken.
  start_meeting_telemetry(folder, "m-1", 1704067200000, 1704067290000, "org-other");
  auto refreshed = load_telemetry_artifact(folder);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->draft, (SessionDraft{"m-1", 1704067200000, 1704067290000}));
  EXPECT_EQ(refreshed->origin_org_id, "org-7");
  // Asserted before the index below, since reading element 0 of an empty vector is undefined.
  ASSERT_EQ(refreshed->provider_usage.size(), 1u);
  ProviderUsagePayload row = refreshed->provider_usage[0];
  // The five token counts must come back in the order in which they were passed to finish,
  // followed by the latency, the status and the wall time.
  EXPECT_EQ(row, (ProviderUsagePayload{"m-1", cleanup_key, "tolvane_bundled", "deepseek", "deepseek-v4-pro",
                                       "transcript_cleanup", 120, 100, 20, 40, 5, 1500, "success", 1704067201500}));

  // The escaped tab parts two words, so "we ship on Friday" counts 4. Provider and model arrive
  // untidy on purpose: one has spaces around it, the other is a Windows path of which the last
  // part is kept. The audio duration of 1 ms must have no effect, because this draft already has
  // an end after its start.
  put_meeting_file("meeting.transcript.json",
                   R"({"cleaned_transcript": "we ship on\tFriday", "transcript": "raw words here too",
                       "provider": " whisper.cpp ", "model": "C:\\models\\ggml-base.bin", "latency_ms": 4200,
                       "audio_duration_ms": 1})");
  put_meeting_file("meeting.ai.json", R"({"title": "  Release planning  ", "summary": "s"})");
  finalize_meeting_telemetry(folder, "completed", folders);
  auto finalized = load_telemetry_artifact(folder);
  ASSERT_TRUE(finalized);
  // 1704067290000 - 1704067200000 = 90000 ms, which gives 90.0 seconds. The title comes from the
  // minutes file with its outer spaces removed.
  SessionPayload expected = telemetry_session(*refreshed, "Release planning", "completed", 90.0, 4);
  expected.transcription_provider = "whisper.cpp";
  expected.transcription_model = "ggml-base.bin";
  expected.transcription_latency_ms = 4200;
  EXPECT_EQ(finalized->session, expected);
  EXPECT_EQ(finalized->draft, refreshed->draft) << "an end after the start is not stretched";
  // Looks at the text because decoding would hide the difference: a whole number of seconds is
  // still written with a fraction, 90.0 and not 90.
  EXPECT_NE(text().find("\"duration_seconds\": 90.0,"), std::string::npos) << text();

  // Finalised once: later starts, refreshes and outcomes leave the file as it is.
  const std::string settled = text();
  // Each of these three calls would change the bytes if it got through: another status, a later
  // end, and an end stretched by 99999999 ms.
  finalize_meeting_telemetry(folder, "failed", folders);
  start_meeting_telemetry(folder, "m-1", 1704067200000, 1704067999000, std::nullopt);
  refresh_recovered_telemetry_duration(folder, 99999999);
  EXPECT_EQ(text(), settled);

  // Rows still come afterwards (a chat about the meeting).
  finish_provider_usage(begin_provider_usage(folder, "meeting_chat", "deepseek", "deepseek-v4-pro", true, clock), {});
  // The cleanup row and the chat row. A session in the file closes the draft but not the list of
  // usage rows.
  EXPECT_EQ(load_telemetry_artifact(folder)->provider_usage.size(), 2u);
}

// Runs one operation per case on a fresh folder and compares the file afterwards. Start, finalize
// and refresh are wrapped in functions of one signature so that a single table can hold them all.
TEST_F(MeetingTelemetryTest, EdgeCasesOfEachOperation) {
  // Start and end are equal here, which is the state in which finalize may take the end from the
  // audio duration. Cases that give no audio duration therefore expect 0 seconds.
  const TelemetryArtifact draft = telemetry_draft("m-1", 1000, 1000);
  // Exactly at the length limit for an organisation id. One more byte drops the id altogether
  // instead of shortening it, while spaces around it do not count.
  const std::string org_128(128, 'o');
  // Already holds a session, so start and refresh have to leave it untouched.
  TelemetryArtifact finalized_draft = draft;
  finalized_draft.session = telemetry_session(draft, "Untitled meeting", "failed", 0, 0);
  TelemetryArtifact with_row = telemetry_draft("m-1", 1000, 1000, "org");
  with_row.provider_usage.push_back(telemetry_row("meeting:m-1:meeting_chat:k"));
  // The draft of `base` with its end moved and a session of the given title, duration and words.
  auto session_of = [](TelemetryArtifact base, std::int64_t end, std::string title, double seconds, std::int32_t words,
                       std::function<void(SessionPayload&)> more = nullptr) {
    // Moved before the session is built, because telemetry_session copies the end from the draft;
    // the other way round the two would disagree.
    base.draft.ended_at_ms = end;
    SessionPayload session = telemetry_session(base, std::move(title), "completed", seconds, words);
    if (more) more(session);
    base.session = std::move(session);
    return base;
  };
  // The inner function copies its captures, as these parameters are gone by the time the table
  // runs. The organisation is kept as a string and viewed only during the call, so the view cannot
  // outlive its text.
  auto start = [](std::string id, std::uint64_t a, std::uint64_t b, std::optional<std::string> org) {
    return [=](const fs::path& f, const core::FolderProvider&) {
      start_meeting_telemetry(f, id, a, b, org ? std::optional<std::string_view>(*org) : std::nullopt);
    };
  };
  // Needs the folder provider, unlike the other two operations, because the session record carries
  // the device id.
  auto finalize = [](const fs::path& f, const core::FolderProvider& p) {
    finalize_meeting_telemetry(f, "completed", p);
  };
  auto refresh = [](std::uint64_t d) {
    return [=](const fs::path& f, const core::FolderProvider&) { refresh_recovered_telemetry_duration(f, d); };
  };

  // One row of the table: the files to lay out, the call to make and the artifact expected
  // afterwards.
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the file's text; none: no file
    std::string transcript;             // "meeting.transcript.json"; "" for none
    std::string intelligence;           // "meeting.ai.json"; "" for none
    std::function<void(const fs::path&, const core::FolderProvider&)> act;
    std::optional<TelemetryArtifact> after;  // none: the file is as it was before
  };
  // Start treats an unreadable file like a missing one and writes a new draft, but keeps a
  // readable file that is finalised or belongs to another meeting. For the audio duration, 1000 +
  // 90000 gives an end of 91000 and 90.0 seconds; from five below the maximum just 5 ms fit, hence
  // 0.005. An empty cleaned transcript is a value and counts 0 words, whereas null falls back to
  // the raw transcript with its 3.
  const Case cases[] = {
      {"start without an organisation leaves the member out", std::nullopt, "", "",
       start("m-1", 1000, 1000, std::nullopt), draft},
      {"organisation trimmed", std::nullopt, "", "", start("m-1", 1000, 1000, "\u00a0org-1 \n"),
       telemetry_draft("m-1", 1000, 1000, "org-1")},
      {"organisation of 128 bytes kept", std::nullopt, "", "", start("m-1", 1000, 1000, " " + org_128 + " "),
       telemetry_draft("m-1", 1000, 1000, org_128)},
      {"organisation of 129 bytes dropped", std::nullopt, "", "", start("m-1", 1000, 1000, org_128 + "x"), draft},
      {"organisation of white space dropped", std::nullopt, "", "", start("m-1", 1000, 1000, " \t "), draft},
      {"an end before the start is the start", std::nullopt, "", "", start("m-1", 5000, 4000, std::nullopt),
       telemetry_draft("m-1", 5000, 5000)},
      {"times beyond the signed range are capped", std::nullopt, "", "",
       start("m-1", std::numeric_limits<std::uint64_t>::max(), 0, std::nullopt),
       telemetry_draft("m-1", kTelemetryMaxMs, kTelemetryMaxMs)},
      {"a stop keeps rows and organisation", encode(with_row), "", "", start("m-1", 1000, 9000, "new-org"),
       [&] {
         // Copies the stored artifact, so the expected result still has its row and "org" although
         // the call passes "new-org"; the end alone moves from 1000 to 9000.
         TelemetryArtifact moved = with_row;
         moved.draft.ended_at_ms = 9000;
         return moved;
       }()},
      {"another meeting's file is left alone", encode(telemetry_draft("m-0", 1, 2)), "", "",
       start("m-1", 1000, 9000, std::nullopt), std::nullopt},
      {"a finalised file is left alone by start", encode(finalized_draft), "", "",
       start("m-1", 1000, 9000, std::nullopt), std::nullopt},
      {"an empty object is replaced at start", "{}", "", "", start("m-1", 1000, 1000, "org"),
       telemetry_draft("m-1", 1000, 1000, "org")},
      {"text after the object is unreadable", encode(draft) + " x", "", "", start("m-1", 7, 7, std::nullopt),
       telemetry_draft("m-1", 7, 7)},
      {"a schema version of 256 is unreadable", R"({"schema_version": 256, "draft": {"client_session_id": "m-1",
        "started_at_ms": 1, "ended_at_ms": 1}})",
       "", "", start("m-1", 7, 7, std::nullopt), telemetry_draft("m-1", 7, 7)},
      {"finalise without a file does nothing", std::nullopt, "{\"transcript\": \"a b\"}", "", finalize, std::nullopt},
      {"finalise without transcript or minutes", encode(draft), "", "", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0)},
      {"a title of spaces is untitled", encode(draft), "", R"({"title": "   "})", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0)},
      {"a title that is not text is untitled", encode(draft), "", R"({"title": 7})", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0)},
      {"a title of 300 characters keeps 200", encode(draft), "", "{\"title\": \"" + std::string(300, 'T') + "\"}",
       finalize, session_of(draft, 1000, std::string(200, 'T'), 0, 0)},
      {"a title of 300 two-byte characters keeps 200 of them", encode(draft), "",
       "{\"title\": \"" +
           [] {
             std::string s;
             // Appended in a loop since the fill constructor of std::string repeats single bytes.
             // The 300 characters take 600 bytes.
             for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
             return s;
           }() +
           "\"}",
       finalize,
       session_of(
           draft, 1000,
           [] {
             std::string s;
             // 200 characters, which are 400 bytes. A limit counted in bytes would have stopped
             // after 100 of them.
             for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
             return s;
           }(),
           0, 0)},
      {"an end equal to the start takes the audio duration", encode(draft), R"({"audio_duration_ms": 90000})", "",
       finalize, session_of(draft, 91000, "Untitled meeting", 90.0, 0)},
      {"the audio duration saturates", encode(telemetry_draft("m-1", kTelemetryMaxMs - 5, kTelemetryMaxMs - 5)),
       R"({"audio_duration_ms": 90000})", "", finalize,
       session_of(telemetry_draft("m-1", kTelemetryMaxMs - 5, 0), kTelemetryMaxMs, "Untitled meeting", 0.005, 0)},
      {"an empty cleaned transcript counts 0 words", encode(draft),
       R"({"cleaned_transcript": "", "transcript": "one two three"})", "", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0)},
      {"a null cleaned transcript counts the transcript", encode(draft),
       R"({"cleaned_transcript": null, "transcript": " one  two\nthree "})", "", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 3)},
      {"a negative latency is null", encode(draft), R"({"latency_ms": -5, "provider": "  "})", "", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0)},
      {"a fractional latency is null", encode(draft), R"({"latency_ms": 12.5, "model": "  "})", "", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0)},
      {"a transcript that is not JSON counts as absent", encode(draft), "{\"transcript\": \"a b\"", "", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0)},
      {"model and provider of the transcript", encode(draft),
       R"({"model": "/opt/models/ggml-large-v3.bin/", "provider": "transcribe-cpp", "latency_ms": 0})", "", finalize,
       session_of(draft, 1000, "Untitled meeting", 0, 0,
                  [](SessionPayload& s) {
                    // The closing slash of the path must not lead to an empty name; the last part
                    // that has text is taken.
                    s.transcription_model = "ggml-large-v3.bin";
                    s.transcription_provider = "transcribe-cpp";
                    // Zero is a valid latency and is recorded, in contrast to the negative and
                    // fractional ones above, which end as null.
                    s.transcription_latency_ms = 0;
                  })},
      {"a recovery stretches the draft", encode(draft), "", "", refresh(60000), telemetry_draft("m-1", 1000, 61000)},
      {"a recovery never shortens it", encode(telemetry_draft("m-1", 1000, 90000)), "", "", refresh(60000),
       std::nullopt},
      {"a recovery saturates", encode(draft), "", "", refresh(std::numeric_limits<std::uint64_t>::max()),
       telemetry_draft("m-1", 1000, kTelemetryMaxMs)},
      {"a recovery leaves a finalised file", encode(finalized_draft), "", "", refresh(60000), std::nullopt},
      {"a recovery without a file does nothing", std::nullopt, "", "", refresh(60000), std::nullopt},
  };
  for (const Case& c : cases) {
    // Removing the whole folder keeps the transcript, minutes or telemetry file of one case from
    // reaching the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.before) put_text(*c.before);
    // An empty string means that the file is not written at all, so a case cannot use it to ask
    // for an empty file.
    if (!c.transcript.empty()) put_meeting_file("meeting.transcript.json", c.transcript);
    if (!c.intelligence.empty()) put_meeting_file("meeting.ai.json", c.intelligence);
    c.act(folder, folders);
    if (c.after) {
      // Compares decoded artifacts, and the loader's result is optional too, so a file that is
      // missing or unreadable fails here instead of crashing.
      EXPECT_EQ(load_telemetry_artifact(folder), c.after) << c.what << "\n" << text();
    } else {
      // Compares raw text, so even a rewrite with the same meaning but other spacing would fail.
      // With no file before, "<missing>" demands that there is still none.
      EXPECT_EQ(text(), c.before.value_or("<missing>")) << c.what;
    }
  }
}

// The arguments are valid, so the missing folder is the one thing that can hold the calls back. A
// late call for a deleted meeting must not bring its folder back.
TEST_F(MeetingTelemetryTest, NothingIsCreatedInAFolderThatDoesNotExist) {
  const fs::path gone = temp.path() / "Glossmere" / "meetings" / "gone";
  start_meeting_telemetry(gone, "gone", 1, 1, "org");
  finalize_meeting_telemetry(gone, "failed", folders);
  refresh_recovered_telemetry_duration(gone, 5);
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(MeetingTelemetryTest, AFailedWriteIsLoggedAndTheFileKept) {
  support::log::testing::ScopedRecordingLogger logs;
  // Refresh and finalize do nothing without a file, so a readable draft has to exist before their
  // writes can fail.
  put(telemetry_draft("m-1", 1000, 1000));
  const std::string before = text();
  // A folder where the temporary sibling belongs makes every write fail.
  fs::create_directory(support::tmp_path_for(file()));
  // The new end of 2000 and the recovered duration of 5000 both differ from the stored draft, so
  // success would show in the text.
  start_meeting_telemetry(folder, "m-1", 1000, 2000, std::nullopt);
  refresh_recovered_telemetry_duration(folder, 5000);
  finalize_meeting_telemetry(folder, "completed", folders);
  EXPECT_EQ(text(), before);
  std::vector<std::string> messages;
  for (const auto& event : logs.sink().events()) {
    EXPECT_EQ(event.level, support::log::Level::Warn);
    // Stops the test before the index below when a field is missing. The first field is counted
    // but its content is not compared.
    ASSERT_EQ(event.fields.size(), 2u);
    EXPECT_EQ(event.fields[1], (support::log::Field{"dir", folder.string()}));
    messages.push_back(event.message);
  }
  // One warning per call, in call order; comparing the whole list also rules out extra messages.
  EXPECT_EQ(messages, (std::vector<std::string>{"[meeting_telemetry] failed to start artifact",
                                                "[meeting_telemetry] failed to refresh recovered duration",
                                                "[meeting_telemetry] failed to finalize artifact"}));
}

// The name is trimmed, cut down to the last part that has text after either kind of slash, and
// limited to 128 bytes. When nothing remains, as with blanks or slashes alone, a fixed name stands
// in.
TEST(TelemetryModelName, ShortNamesOfModelTexts) {
  struct Case {
    std::string model;
    std::string expected;
  };
  // The two-byte character takes bytes 128 and 129, so the limit falls in its middle and it is
  // left out whole: 127 bytes remain.
  const std::string long_name = std::string(127, 'm') + "\xc3\xa9" + "tail";
  const Case cases[] = {
      {"C:\\Users\\me\\models\\ggml-base.bin", "ggml-base.bin"},
      {"/opt/models/ggml-small.bin", "ggml-small.bin"},
      {"models/whisper/", "whisper"},
      {"mixed\\and/forward\\name.bin", "name.bin"},
      {"  deepseek-v4-pro \n", "deepseek-v4-pro"},
      {"", "unknown-local-model"},
      {" \t ", "unknown-local-model"},
      {"//\\\\/", "unknown-local-model"},
      {std::string(200, 'a'), std::string(128, 'a')},
      {long_name, std::string(127, 'm')},  // the cut would split the two-byte character
  };
  for (const Case& c : cases) EXPECT_EQ(telemetry_model_name(c.model), c.expected) << '"' << c.model << '"';
}

// Both readers answer with no value instead of an error for anything that does not fit, so callers
// need no checks of their own for null, a wrong type or an absent member.
TEST(TelemetryJsonFields, TextAndIntegerMembersOfAnObject) {
  auto parsed = support::json::Value::parse(
      R"({"text": "  kept  ", "blank": "  ", "number": 7, "max": 9223372036854775807,
          "over": 9223372036854775808, "negative": -5, "fraction": 12.5, "exponent": 1e3, "string": "9"})");
  ASSERT_TRUE(parsed);
  const support::json::Value* object = &*parsed;
  EXPECT_EQ(json_string_field(object, "text"), "kept");
  EXPECT_EQ(json_string_field(object, "blank"), std::nullopt);
  EXPECT_EQ(json_string_field(object, "number"), std::nullopt);
  EXPECT_EQ(json_string_field(object, "absent"), std::nullopt);
  EXPECT_EQ(json_string_field(nullptr, "text"), std::nullopt);
  EXPECT_EQ(json_u64_field(object, "number"), 7u);
  // The largest signed 64-bit value is accepted. One more is refused although an unsigned result
  // could hold it, which keeps these numbers fit for signed fields.
  EXPECT_EQ(json_u64_field(object, "max"), 9223372036854775807u);
  // 1e3 is refused even though its value is whole: what counts is that the number is written as an
  // integer. Digits inside a string are not converted either.
  for (const char* none : {"over", "negative", "fraction", "exponent", "string", "absent"}) {
    EXPECT_EQ(json_u64_field(object, none), std::nullopt) << none;
  }
  // An array contains the text as an element but has no members, so the lookup by name finds
  // nothing.
  const support::json::Value array = support::json::Array{support::json::Value("text")};
  EXPECT_EQ(json_string_field(&array, "text"), std::nullopt);
}

}  // namespace
}  // namespace hesk::meeting
