// The real program serves a recorded meeting's audio to its pages, and nothing else of the disk:
// a meeting's audio answers with its bytes and type; the other files of the app-data folder, a
// file outside it, a path that climbs out with "..", and a link that leads out are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "desktop/app/tests/program_process.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "support/fs/atomic_write.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace process = support::process;
namespace bt = bridge::testing;

// Runs the real program on a throwaway home, reads the address it prints and asks that address for
// files over HTTP. One meeting recording must come back byte for byte; each path in the refusal
// table must get a 403 that carries no file content. The files are laid down before the program
// starts, and requests can begin only after its "main" line has given the port.
constexpr auto kAssetsStartBound = 30s;  // failure guard for a real process

TEST(ProgramLocalAssets, OnlyAMeetingsAudioIsServed) {
  testing::TempHome home;
  const fs::path meeting = home.path() / "data" / "Glossmere" / "meetings" / "m-1";
  fs::create_directories(meeting);
  // The explicit length of 16 keeps the three NUL bytes, where a plain C string would end; with
  // the 28 filler bytes the file is 44 bytes long.
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(28, '\1');
  ASSERT_TRUE(support::write_file_atomic(meeting / "meeting.merged.wav", wav));
  const fs::path outside = home.path() / "outside.wav";
  ASSERT_TRUE(support::write_file_atomic(outside, wav));
  fs::create_symlink(outside, meeting / "leads-out.wav");
  const fs::path settings = home.path() / "data" / "Glossmere" / "settings.json";
  // The text holds RIFF, as the recording does, so the body check on refusals would notice leaked
  // contents here too.
  ASSERT_TRUE(support::write_file_atomic(settings, "RIFF settings"));
  ASSERT_TRUE(support::write_file_atomic(meeting / "meeting.notes.md", "RIFF notes"));

  auto child = process::spawn(testing::program(home.path(), {"--port", "0"}));
  ASSERT_TRUE(child) << child.error();
  std::string pending;
  auto main_line =
      testing::line_matching(*child->stdout_pipe(), pending, std::regex("^main http://"), kAssetsStartBound);
  ASSERT_TRUE(main_line) << "no address printed";
  const std::string address = main_line->substr(main_line->find(' ') + 1);
  const std::string origin = bt::origin_of(address);
  std::smatch port_match;
  // The pattern wants digits at the very end, so it works on the origin, where no path follows the
  // port.
  ASSERT_TRUE(std::regex_search(origin, port_match, std::regex(R"(:(\d+)$)")));
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));

  auto fetch = [&](const std::string& path) {
    return bt::get(port, testing::local_asset_target(path), {{"Sec-Fetch-Site", "same-origin"}}, bt::host_of(origin));
  };
  auto served = fetch((meeting / "meeting.merged.wav").string());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_EQ(served->header("Content-Type"), "audio/wav");
  EXPECT_EQ(served->body, wav);

  struct Refusal {
    const char* name;
    std::string path;
  };
  const Refusal refusals[] = {
      {"a file outside the app-data folder", outside.string()},
      {"a climb out with ..", (meeting / ".." / ".." / ".." / "outside.wav").string()},
      {"a link out of the folder", (meeting / "leads-out.wav").string()},
      {"the settings of the app-data folder", settings.string()},
      {"a meeting's notes", (meeting / "meeting.notes.md").string()},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = fetch(r.path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << refused->body;
    // A refusal must not carry the file along with its error status.
    EXPECT_EQ(refused->body.find("RIFF"), std::string::npos);
  }

  // The program has to end by itself with a success status after the signal.
  ASSERT_TRUE(child->terminate());
  auto output = child->output_until(support::real_clock()->now() + kAssetsStartBound);
  ASSERT_TRUE(output) << "the program did not end on SIGTERM";
  EXPECT_TRUE(output->status.success()) << output->status.display();
}

}  // namespace
}  // namespace hesk::app
