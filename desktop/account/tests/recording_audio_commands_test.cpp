// The recording commands: the audio as numbers, the download into the Downloads folder under a
// free name (never over an existing file, never half written), and the deletion.

#include "desktop/account/recording_audio_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "desktop/account/tests/account_command_fixture.h"
#include "support/json/record.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/reply.h"

namespace hesk::account {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends and zero bytes as they are on disk. A file that cannot be opened
// reads as an empty string, so a missing file shows up as a difference from the expected bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary and closes at the end of the statement, so the bytes are written out
// by the time the function returns.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The error code keeps a missing folder from throwing. The result is then empty, the same as for a
// folder without files.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder, error)) names.insert(item.path().filename().string());
  return names;
}

class RecordingAudioTest : public testing::AccountCommandTest {
 protected:
  // Replaces the fixture's folders with ones that have a home. Downloads is created beforehand, so
  // an empty listing of it means that nothing was saved.
  RecordingAudioTest() {
    auto with_home = std::make_shared<core::FixedFolderProvider>();
    with_home->local_app_data_folder = temp.path() / "data";
    with_home->profile_folder = home;
    environment->folders = with_home;
    fs::create_directories(downloads);
  }

  // Members are initialised in the order they are declared: downloads is built from home, so it
  // has to stay below it.
  fs::path home = temp.path() / "home";
  fs::path downloads = home / "Downloads";
  // Valid UTF-8, as the fake's scripted answers carry text; the fake's own audio route serves the
  // bytes above 127.
  const std::string audio = std::string("RIFF\x10\x00\x00\x00WAVE\x7f", 13);
};

TEST_F(RecordingAudioTest, TheAudioIsAnsweredByteForByte) {
  start_backend();
  struct Case {
    const char* name;
    std::string body;
    std::string json;
  };
  // The sample is 13 bytes long and contains zeros, which is why its length is given explicitly
  // where it is defined. Its \x10 and \x7f appear as 16 and 127. An empty recording is a valid
  // answer and gives an empty list, not an error.
  const Case cases[] = {
      {"a WAV file", audio, "[82,73,70,70,16,0,0,0,87,65,86,69,127]"},
      {"no audio", "", "[]"},
  };
  for (const Case& c : cases) {
    fake->script_answer("GET /v1/recordings/{id}/audio", 200, c.body, "audio/wav");
    auto bytes = get_recording_audio_bytes(fx.app, "rec-1");
    ASSERT_TRUE(bytes.has_value()) << c.name << ": " << bytes.error();
    EXPECT_EQ(support::json::encode(*bytes), c.json) << c.name;
  }
  // Without a scripted answer the fake serves its own audio, which ends in 0 and 255. The byte 255
  // cannot occur in UTF-8, so this shows that the audio is not treated as text on its way.
  fake->clear_answers();
  auto binary = get_recording_audio_bytes(fx.app, "rec-1");
  ASSERT_TRUE(binary.has_value()) << binary.error();
  EXPECT_EQ(support::json::encode(*binary), "[82,73,70,70,4,0,0,0,87,65,86,69,0,255]");

  fake->script_answer("GET /v1/recordings/{id}/audio", 404, "gone", "text/plain");
  EXPECT_EQ(get_recording_audio_bytes(fx.app, "rec-1").error(), "audio fetch error: 404 Not Found");
}

TEST_F(RecordingAudioTest, DownloadsTakeTheNextFreeCleanName) {
  start_backend();
  fake->script_answer("GET /v1/recordings/{id}/audio", 200, audio, "audio/wav");
  struct Case {
    const char* filename;
    const char* saved_as;
  };
  // The order of the rows matters, since each download stays in the folder for the next. The
  // second memo becomes memo-2, and memo.wav becomes memo-3 because its ending is not doubled.
  // Notes.WAV keeps its own spelling. Characters unfit for a name turn into dashes, and a name
  // with nothing usable left gets the default, numbered like any other.
  const Case cases[] = {
      {"memo", "memo.wav"},   {"memo", "memo-2.wav"},         {"memo.wav", "memo-3.wav"},   {"Notes.WAV", "Notes.WAV"},
      {"a/b:c", "a-b-c.wav"}, {" .. ", "hesk-recording.wav"}, {"", "hesk-recording-2.wav"},
  };
  for (const Case& c : cases) {
    auto path = download_recording_audio(fx.app, "rec-1", c.filename);
    ASSERT_TRUE(path.has_value()) << c.filename << ": " << path.error();
    EXPECT_EQ(fs::path(*path), downloads / c.saved_as) << c.filename;
    EXPECT_EQ(read_file(*path), audio) << c.filename;
  }
  // A name near the system's limit of 255 bytes still fits while the file is being written.
  const std::string long_name(250, 'n');
  auto long_path = download_recording_audio(fx.app, "rec-1", long_name);
  ASSERT_TRUE(long_path.has_value()) << long_path.error();
  EXPECT_EQ(fs::path(*long_path), downloads / (long_name + ".wav"));
  // Nothing beside the downloads: no sibling was left behind.
  EXPECT_EQ(names_in(downloads).size(), std::size(cases) + 1);
}

TEST_F(RecordingAudioTest, AnExistingFileIsNeverReplaced) {
  start_backend();
  fake->script_answer("GET /v1/recordings/{id}/audio", 200, audio, "audio/wav");
  write_file(downloads / "memo.wav", "the user's own file");
  auto path = download_recording_audio(fx.app, "rec-1", "memo");
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(fs::path(*path), downloads / "memo-2.wav");
  // The new name alone would not prove enough; the old file's content must be unchanged too.
  EXPECT_EQ(read_file(downloads / "memo.wav"), "the user's own file");
}

TEST_F(RecordingAudioTest, ANameTakenAfterItWasChosenGivesTheNextOne) {
  // The race in small: the chosen name is already taken when the file is put in place.
  write_file(downloads / "memo.wav", "written meanwhile");
  // Called directly with a path that is already taken, so the free-name search before the download
  // plays no part. The second argument is the name from which the next candidate, memo-2.wav, is
  // made.
  auto path = write_new_download(downloads / "memo.wav", "memo.wav", audio);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, downloads / "memo-2.wav");
  EXPECT_EQ(read_file(*path), audio);
  EXPECT_EQ(read_file(downloads / "memo.wav"), "written meanwhile");
  // Exactly these two names: the first attempt, which found its place taken, must clean up after
  // itself.
  EXPECT_EQ(names_in(downloads), (std::set<std::string>{"memo.wav", "memo-2.wav"}));
}

TEST_F(RecordingAudioTest, TwoDownloadsOfOneNameAtOnceWriteTwoFiles) {
  test_http::LoopbackServer server;
  auto hold = server.gate();
  // The audio is held back until the gate opens, which keeps both downloads between choosing a
  // name and writing the file.
  server.reply("GET", "/v1/recordings/rec-1/audio", test_http::Reply::text(audio).held_by(hold));
  *backend->endpoint.lock() = backend_client::BackendEndpoint{server.url(), "s3cret"};

  auto first = std::async(std::launch::async, [&] { return download_recording_audio(fx.app, "rec-1", "memo"); });
  auto second = std::async(std::launch::async, [&] { return download_recording_audio(fx.app, "rec-1", "memo"); });
  // Both have chosen their name (before the fetch) and wait for the audio.
  ASSERT_TRUE(hold->wait_arrivals(2));
  // Both had found memo.wav free, so from here they compete for it, and one has to move on to the
  // next number.
  hold->open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // Compared as a set, because either thread may win the first name.
  EXPECT_EQ((std::set<std::string>{fs::path(*a).filename().string(), fs::path(*b).filename().string()}),
            (std::set<std::string>{"memo.wav", "memo-2.wav"}));
  EXPECT_EQ(read_file(*a), audio);
  EXPECT_EQ(read_file(*b), audio);
  EXPECT_EQ(names_in(downloads).size(), 2u);
}

TEST_F(RecordingAudioTest, AFailedDownloadLeavesNoFile) {
  // Asked before the backend is started, so the download fails without a request and the folder
  // stays empty for the check below.
  EXPECT_EQ(download_recording_audio(fx.app, "rec-1", "memo").error(), "backend not started");
  start_backend();
  fake->script_answer("GET /v1/recordings/{id}/audio", 404, "", "text/plain");
  EXPECT_EQ(download_recording_audio(fx.app, "rec-1", "memo").error(), "audio fetch error: 404 Not Found");
  EXPECT_TRUE(names_in(downloads).empty());

  // No folder to save in: refused before the backend is asked.
  auto no_home = std::make_shared<core::FixedFolderProvider>();
  environment->folders = no_home;
  // Another recording id than before, so the check for requests cannot be confused by those
  // already made for rec-1.
  EXPECT_EQ(download_recording_audio(fx.app, "rec-2", "memo").error(), "Downloads folder not found");
  EXPECT_TRUE(requests_to("GET", "/v1/recordings/rec-2/audio").empty());
}

TEST_F(RecordingAudioTest, TheNamedDownloadsFolderIsCreatedWhenMissing) {
  start_backend();
  fake->script_answer("GET /v1/recordings/{id}/audio", 200, audio, "audio/wav");
  fs::create_directories(home / ".config");
  // This file in the home's .config names the user's folders, and $HOME in it stands for the
  // fixture's home. Neither Saved nor Audio exists yet, so both levels have to be created.
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Saved/Audio\"\n");
  auto path = download_recording_audio(fx.app, "rec-1", "memo");
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(fs::path(*path), home / "Saved" / "Audio" / "memo.wav");
  EXPECT_EQ(read_file(*path), audio);

  // A file where the folder should be.
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Blocked/Audio\"\n");
  // With a plain file in the place of the parent, the folder cannot be created. The command must
  // report that and leave the file as it is.
  write_file(home / "Blocked", "not a folder");
  auto blocked = download_recording_audio(fx.app, "rec-1", "memo");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("couldn't create download folder: ")) << blocked.error();
  EXPECT_EQ(read_file(home / "Blocked"), "not a folder");
}

TEST_F(RecordingAudioTest, DeleteAnswersNothingOrTheStatus) {
  start_backend();
  // The slash belongs to the id. It has to be sent as %2F, otherwise it would split the id into
  // two path segments and address something else.
  ASSERT_TRUE(delete_recording(fx.app, "a/b").has_value());
  ASSERT_EQ(requests_to("DELETE", "/v1/recordings/a%2Fb").size(), 1u);
  EXPECT_EQ(requests_to("DELETE", "/v1/recordings/a%2Fb")[0].header("Authorization"), "Bearer s3cret");

  fake->script_answer("DELETE /v1/recordings/{id}", 404, R"({"error":"no such recording"})");
  EXPECT_EQ(delete_recording(fx.app, "rec-9").error(), "delete error: 404 Not Found");

  fake->clear_answers();
  fake->script_answer("GET /v1/recordings/{id}/audio", 200, "x", "audio/wav");
  // A question mark left as it is would begin the query and cut off the rest of the path, /audio
  // included, so it is sent as %3F.
  ASSERT_TRUE(get_recording_audio_bytes(fx.app, "a/b?c").has_value());
  EXPECT_EQ(requests_to("GET", "/v1/recordings/a%2Fb%3Fc/audio").size(), 1u);
}

TEST_F(RecordingAudioTest, WithoutABackendEveryCommandSaysSo) {
  EXPECT_EQ(get_recording_audio_bytes(fx.app, "rec-1").error(), "backend not started");
  EXPECT_EQ(delete_recording(fx.app, "rec-1").error(), "backend not started");
  // From here the state exists but its lock is poisoned, and the message changes from "backend not
  // started" to "lock failed" for the same commands.
  poison_backend_state();
  EXPECT_EQ(get_recording_audio_bytes(fx.app, "rec-1").error(), "lock failed");
  EXPECT_EQ(delete_recording(fx.app, "rec-1").error(), "lock failed");
  EXPECT_EQ(download_recording_audio(fx.app, "rec-1", "memo").error(), "lock failed");
  EXPECT_TRUE(names_in(downloads).empty());
}

}  // namespace
}  // namespace hesk::account
