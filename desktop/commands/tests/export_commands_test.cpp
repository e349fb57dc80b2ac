/*
 * Runs the download, export, audio URL and reveal commands through the shell against a temporary
 * folder tree, then checks both the answer and what is left on disk. SetUp creates a Downloads
 * folder and one meeting with a recording; the call helpers install the commands, invoke one as a
 * page would and return its answer. The folder provider and the opener are shared with the
 * installed commands, so a test can change a folder between calls or read back which folders were
 * opened.
 */
#include "desktop/commands/system/export_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/engine/tests/small_disk.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

// `data` is declared first and so destroyed last, after the shell and the services that use paths
// below it.
struct ExportCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  fs::path downloads;
  fs::path meetings;

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path() / "local";
    folders->profile_folder = data.path() / "home";
    downloads = data.path() / "home" / "Downloads";
    // meetings_dir derives its path from the provider, so both folders have to be set before this.
    meetings = meeting::meetings_dir(*folders);
    fs::create_directories(downloads);
    fs::create_directories(meetings / "m-1");
    write(meetings / "m-1" / "mic.wav", "RIFF audio");
  }
  void TearDown() override { fixture.shell->set_command_handler({}); }

  // Replaces existing content. The temporary stream closes at the end of the statement, so the
  // file is complete before a command reads it; binary mode keeps the bytes as given.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Takes the answer right after invoke, which suits only commands that finish on the calling
  // thread; one that answers from a task needs call_task.
  std::optional<CommandAnswer> call(std::string_view name, Value payload = Object{}) {
    install(fixture.app, CommandServices{folders, support::Env::hermetic(), opener});
    return fixture.shell->invoke("main", name, std::move(payload))->answer();
  }
  // The reveals answer from a task of their own.
  std::optional<CommandAnswer> call_task(std::string_view name, Value payload) {
    install(fixture.app, CommandServices{folders, support::Env::hermetic(), opener});
    return fixture.shell->invoke("main", name, std::move(payload))->wait(kAnswerGuard);
  }
  std::optional<CommandAnswer> download(const fs::path& source, std::string_view filename) {
    return call("download_meeting_audio", Object{{"audioPath", source.string()}, {"filename", filename}});
  }
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make the result
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ExportCommands, DownloadedNamesFollowTheSaveRule) {
  struct Case {
    const char* filename;
    const char* written;
  };
  // In order: each row sees the files the rows before it wrote.
  const Case cases[] = {
      {"Team sync: Q3/Q4?.wav", "Team sync- Q3-Q4-.wav"},
      {"...", "hesk-recording.wav"},
      {"   ", "hesk-recording-2.wav"},
      {"clip", "clip.wav"},
      {"clip.WAV", "clip.WAV"},
      {"clip.wav", "clip-2.wav"},
      {"clip", "clip-3.wav"},
      {"take.mp3", "take.mp3.wav"},
  };
  // By the last "clip" row, clip.wav and clip-2.wav both exist, so it lands on clip-3.wav.
  // clip.WAV counts as a different name and is written without a number.
  for (const Case& c : cases) {
    EXPECT_EQ(download(meetings / "m-1" / "mic.wav", c.filename), reply(Value((downloads / c.written).string())))
        << c.filename;
    EXPECT_EQ(read(downloads / c.written), "RIFF audio") << c.filename;
  }
}

TEST_F(ExportCommands, TheAudioCopyIsTheOwnersAloneAndACopyCutShortIsRemoved) {
  ASSERT_EQ(download(meetings / "m-1" / "mic.wav", "clip"), reply(Value((downloads / "clip.wav").string())));
  // The mask leaves just the read, write and execute bits of owner, group and others, so any
  // access for group or others fails the comparison.
  EXPECT_EQ(fs::status(downloads / "clip.wav").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A Downloads folder on a disk with no room: the copy fails part-way and leaves nothing.
  meeting::testing::SmallDisk disk(downloads, 64 * 1024);
  // Not every machine can set up such a disk; the permission check above has run by then.
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  // The 256 KiB source lies outside Downloads, so it can be written in full, while its copy cannot
  // fit into 64 KiB.
  write(meetings / "m-1" / "mic.wav", std::string(256 * 1024, 'a'));
  const std::optional<CommandAnswer> full = download(meetings / "m-1" / "mic.wav", "clip");
  // Guards the dereferences below against a call that gave no answer.
  ASSERT_TRUE(full && full->rejected);
  EXPECT_TRUE(full->value.as_string().value_or("").starts_with("couldn't save audio: No space left on device"))
      << full->value.dump();
  // The list has to be empty although clip.wav was saved earlier, because the small disk now
  // covers that folder. A leftover part of the failed copy would show up here.
  EXPECT_TRUE(downloaded().empty());
}

TEST_F(ExportCommands, MeetingAudioMustLieInsideTheMeetingsFolder) {
  // The file really exists, so a rejection below comes from where it lies and not from its
  // absence.
  write(data.path() / "secret.wav", "not a meeting");
  // Two ways out through links: a linked file inside a real meeting folder, and a whole meeting
  // folder that is a link. Comparing path text alone would accept both, so the links have to be
  // resolved first.
  fs::create_symlink(data.path() / "secret.wav", meetings / "m-1" / "link.wav");
  fs::create_directory_symlink(data.path(), meetings / "m-2");
  write(meetings / "m-1" / "meeting.transcript.json", R"({"transcript":"words"})");
  fs::create_directories(meetings / "m-1" / "live");
  write(meetings / "m-1" / "live" / "mic.wav", "RIFF window");
  write(meetings / "mic.wav", "RIFF stray");
  fs::create_directories(meetings / "bad.id");
  write(meetings / "bad.id" / "mic.wav", "RIFF elsewhere");
  const fs::path sources[] = {
      data.path() / "secret.wav",
      meetings / "m-1" / ".." / ".." / ".." / ".." / "secret.wav",
      meetings / "m-1" / "link.wav",
      meetings / "m-2" / "secret.wav",
      meetings / "m-1" / "missing.wav",
      meetings / "m-1",  // a folder, not a file
      meetings,
      // Files of the meetings folder that are no meeting's audio.
      meetings / "m-1" / "meeting.transcript.json",
      meetings / "m-1" / "live" / "mic.wav",
      meetings / "mic.wav",
      meetings / "bad.id" / "mic.wav",
  };
  for (const fs::path& source : sources) {
    // Every source gets the same text, so a page cannot tell a file outside the folder from one
    // that does not exist.
    EXPECT_EQ(download(source, "x.wav"), rejection("meeting audio file not found on disk")) << source;
  }
  EXPECT_TRUE(downloaded().empty());
  // Inside, a ".." that stays within the folder is fine.
  EXPECT_EQ(download(meetings / "m-1" / ".." / "m-1" / "mic.wav", "x.wav"),
            reply(Value((downloads / "x.wav").string())));
}

// Unlike audio downloads, an export keeps .md and gets no .wav; a second export under the same
// name is numbered, and the first file keeps its content.
TEST_F(ExportCommands, HistoryExportKeepsItsExtensionAndNeverReplacesAFile) {
  auto answer = call("export_history", Object{{"content", "# History\nline"}, {"filename", "history-2026-01-31.md"}});
  EXPECT_EQ(answer, reply(Value((downloads / "history-2026-01-31.md").string())));
  EXPECT_EQ(read(downloads / "history-2026-01-31.md"), "# History\nline");
  answer = call("export_history", Object{{"content", "second"}, {"filename", "history-2026-01-31.md"}});
  EXPECT_EQ(answer, reply(Value((downloads / "history-2026-01-31-2.md").string())));
  EXPECT_EQ(read(downloads / "history-2026-01-31.md"), "# History\nline");

  // Every name taken, the last resort too: the export fails and nothing is overwritten.
  write(downloads / "full.txt", "keep");
  // Takes every number the naming tries, 2 to 999. With full.txt and the final full-copy.txt, all
  // 1000 candidate names are then in use.
  for (int n = 2; n <= 999; ++n) write(downloads / ("full-" + std::to_string(n) + ".txt"), "keep");
  write(downloads / "full-copy.txt", "keep");
  answer = call("export_history", Object{{"content", "new"}, {"filename", "full.txt"}});
  ASSERT_TRUE(answer && answer->rejected);
  // Only the start of the message is compared, as the text after the system's error may vary.
  EXPECT_TRUE(answer->value.as_string().value_or("").starts_with("couldn't save export: File exists"))
      << answer->value.dump();
  EXPECT_EQ(read(downloads / "full-copy.txt"), "keep");
}

TEST_F(ExportCommands, WithoutDownloadsOrHomeNothingIsWritten) {
  // Only the provider's answer is removed; the folder stays on disk, so downloaded() can still
  // list it, and the meetings folder still resolves through the local app data folder.
  folders->profile_folder.reset();
  EXPECT_EQ(call("export_history", Object{{"content", "x"}, {"filename", "h.md"}}),
            rejection("Downloads folder not found"));
  EXPECT_EQ(download(meetings / "m-1" / "mic.wav", "clip"), rejection("Downloads folder not found"));
  EXPECT_TRUE(downloaded().empty());
}

TEST_F(ExportCommands, RecordingAudioUrlNeedsTheBackend) {
  auto backend = std::make_shared<backend_client::BackendState>();
  // The test keeps its own pointer to the managed state, so it can fill in the endpoint later and
  // the next call sees it.
  ASSERT_TRUE(fixture.states->manage(backend));
  EXPECT_EQ(call("get_recording_audio_url", Object{{"id", "rec-1"}}), rejection("backend not started"));
  *backend->endpoint.lock() = backend_client::BackendEndpoint{"http://127.0.0.1:4100", "s3cret"};
  // The answer carries the secret next to the URL. In the id "../x" below, the slash is escaped to
  // %2F, which keeps the whole id within one path segment.
  EXPECT_EQ(call("get_recording_audio_url", Object{{"id", "rec-1"}}),
            reply(Value(Object{{"url", "http://127.0.0.1:4100/v1/recordings/rec-1/audio"}, {"secret", "s3cret"}})));
  // An id cannot step onto another route.
  EXPECT_EQ(call("get_recording_audio_url", Object{{"id", "../x"}}),
            reply(Value(Object{{"url", "http://127.0.0.1:4100/v1/recordings/..%2Fx/audio"}, {"secret", "s3cret"}})));
}

TEST_F(ExportCommands, RevealsOpenTheFolderOfAFileThatExists) {
  fs::path saved = downloads / "clip.wav";
  write(saved, "x");
  EXPECT_EQ(call_task("reveal_downloaded_file", Object{{"path", saved.string()}}), reply(Value()));
  // The opener receives the containing folder, not the file itself.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{downloads.string()});
  fs::remove(saved);
  EXPECT_EQ(call_task("reveal_downloaded_file", Object{{"path", saved.string()}}),
            rejection("downloaded file no longer exists"));
  // Only a file saved to the download folder: a page cannot have a system folder opened.
  EXPECT_EQ(call_task("reveal_downloaded_file", Object{{"path", "/etc/passwd"}}),
            rejection("not a file saved to the download folder: /etc/passwd"));
  // Still one entry: neither the deleted file nor the path outside Downloads got as far as the
  // opener.
  EXPECT_EQ(opener->opened().size(), 1u);

  // Saved audio is named by id and not by path, and an id of the wrong form is refused before any
  // file is looked for.
  EXPECT_EQ(call_task("reveal_saved_audio", Object{{"audioId", "abc"}}), rejection("invalid saved audio id"));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto path = shell::saved_audio_path(*folders, id);
  ASSERT_TRUE(path);
  // The id is well formed but its file has not been written yet, which gives a different error
  // from a malformed id.
  EXPECT_EQ(call_task("reveal_saved_audio", Object{{"audioId", id}}), rejection("saved audio file no longer exists"));
  fs::create_directories(path->parent_path());
  write(*path, "RIFF");
  EXPECT_EQ(call_task("reveal_saved_audio", Object{{"audioId", id}}), reply(Value()));
  // Checks the last entry, since the opener still holds the folder from the first reveal.
  EXPECT_EQ(opener->opened().back(), path->parent_path().string());
}

}  // namespace
}  // namespace hesk::commands
