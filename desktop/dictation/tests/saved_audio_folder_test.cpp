// Which saved recordings a retry with nothing else to go on may pick up: only this user's own
// WAV files, in a folder closed to others.

#include "desktop/dictation/saved_audio_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/paths/testing/temp_folder.h"

namespace hesk::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kA = "11111111-2222-4333-8444-555555555555";
const std::string kB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Uses the real ids of the test process, so files the fixture creates count as the user's own. The
// group callback answers that nobody else belongs to the group, which keeps the result independent
// of the accounts on the machine.
core::FileOwner me() {
  core::FileOwner owner;
  owner.user = ::getuid();
  owner.group = ::getgid();
  owner.has_other_members = [](gid_t, uid_t) { return false; };
  return owner;
}

class SavedAudioFolder : public ::testing::Test {
 public:
  SavedAudioFolder() {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }
  // Leaves a file only its owner can read or write, whatever the umask. The write time is set
  // last, because writing the content would replace it. The path is returned so that a case can
  // loosen the permissions afterwards.
  fs::path write(const std::string& name, fs::file_time_type written) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << "RIFF";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    fs::last_write_time(path, written);
    return path;
  }

  core::testing::TempFolder temp;
  // Built from `temp`, so it must stay declared after it.
  fs::path folder = temp.path() / "audio";
  const fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(SavedAudioFolder, OnlyUuidNamedWavFilesOfTheUserCount) {
  struct Case {
    const char* name;
    std::function<void(SavedAudioFolder&)> arrange;
    core::FileOwner owner;
    std::optional<std::string> expected;
  };
  // The newer file is written first, so picking the one created last would give kB and fail.
  const auto newest_is_a = [](SavedAudioFolder& f) {
    f.write(kA + ".wav", f.now - 1h);
    f.write(kB + ".wav", f.now - 2h);
  };
  core::FileOwner stranger = me();
  // Changing the expected owner instead of the files' owner gives a mismatch without needing root.
  stranger.user = me().user + 1;
  const Case cases[] = {
      {"empty folder", [](SavedAudioFolder&) {}, me(), std::nullopt},
      {"newest by write time", newest_is_a, me(), kA},
      {"nothing that qualifies",
       [](SavedAudioFolder& f) {
         f.write("take-one.wav", f.now);
         f.write(kB + ".WAV", f.now);
         f.write(kB + ".txt", f.now);
         f.write(kB + ".wav.bak", f.now);
         // A directory with a fitting name: the name alone must not qualify an entry.
         fs::create_directory(f.folder / (kA + ".wav"));
       },
       me(), std::nullopt},
      {"a link to a WAV elsewhere",
       [](SavedAudioFolder& f) {
         const fs::path outside = f.temp.path() / "outside.wav";
         std::ofstream(outside) << "RIFF";
         fs::create_symlink(outside, f.folder / (kA + ".wav"));
       },
       me(), std::nullopt},
      {"a WAV others may write",
       [](SavedAudioFolder& f) {
         // The older, closed file is still expected: one unfit WAV is passed over and does not end
         // the search.
         f.write(kB + ".wav", f.now - 2h);
         fs::permissions(f.write(kA + ".wav", f.now), fs::perms::others_write, fs::perm_options::add);
       },
       me(), kB},
      {"a folder others may write",
       [&](SavedAudioFolder& f) {
         newest_is_a(f);
         fs::permissions(f.folder, fs::perms::all);
       },
       me(), std::nullopt},
      {"a folder and files of another user", newest_is_a, stranger, std::nullopt},
      {"no folder", [](SavedAudioFolder& f) { fs::remove_all(f.folder); }, me(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, and some remove the folder or open it to all, so each starts
    // from a fresh one.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    c.arrange(*this);
    EXPECT_EQ(newest_saved_wav(folder, c.owner), c.expected);
  }
}

TEST_F(SavedAudioFolder, OfEqualWriteTimesTheEntryListedLaterWins) {
  write(kA + ".wav", now);
  write(kB + ".wav", now);
  std::string listed_last;
  // Directory order is unspecified, so the expected name is read from a listing of the unchanged
  // folder instead of assumed.
  for (const auto& entry : fs::directory_iterator(folder)) listed_last = entry.path().stem().string();
  EXPECT_EQ(newest_saved_wav(folder, me()), listed_last);
}

}  // namespace
}  // namespace hesk::dictation
