// Two real hesk_desktop processes on one app-data folder: the second launch hands its
// arguments and working folder to the first and ends with status 0; the first brings its main
// window forward and says so on its output (--echo-second-instance).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "desktop/app/tests/program_process.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "support/json/value.h"
#include "support/process/child.h"
#include "support/process/command.h"
#include "support/time/clock.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
namespace process = support::process;

// Failure guards for real events (a process starts, prints, ends), not waits.
constexpr auto kSecondStartBound = 30s;
constexpr auto kHandOverBound = 15s;

using testing::line_matching;
using testing::program;
using testing::TempHome;

TEST(TwoInstances, TheSecondLaunchHandsOverAndEndsAndTheFirstShowsItsMainWindow) {
  TempHome home;
  auto first = process::spawn(program(home.path(), {"--port", "0", "--echo-second-instance"}));
  ASSERT_TRUE(first) << first.error();
  process::PipeReader& out = *first->stdout_pipe();
  std::string pending;
  auto main_line = line_matching(out, pending, std::regex("^main http://"), kSecondStartBound);
  ASSERT_TRUE(main_line) << "the first instance printed no address";
  ASSERT_TRUE(line_matching(out, pending, std::regex("^meeting-pill http://"), kSecondStartBound));

  // Minimise the main window through its page, so the hand-over must bring it back.
  std::string address = main_line->substr(main_line->find(' ') + 1);
  std::smatch port_match;
  ASSERT_TRUE(std::regex_search(address, port_match, std::regex(R"(^http://t-[0-9a-f]{16}\.localhost:(\d+)/)")));
  auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  auto opened = bridge::testing::open_address(port, address);
  ASSERT_TRUE(opened && opened->meta);
  std::string token(*(*opened->meta)["token"].as_string());
  auto minimised = bridge::testing::exchange(
      port,
      bridge::testing::bridge_request(opened->origin, token, "/__bridge/call", R"({"operation":"window:minimize"})"));
  ASSERT_TRUE(minimised);
  ASSERT_EQ(minimised->body, R"({"ok":null})");

  std::filesystem::path elsewhere = home.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  process::Command again = program(home.path(), {"tolvane://auth/callback?code=abc", "--tolvane-autostart"});
  again.cwd(elsewhere);
  auto second = process::spawn(again);
  ASSERT_TRUE(second) << second.error();
  auto second_out = second->output_until(support::real_clock()->now() + kHandOverBound);
  ASSERT_TRUE(second_out) << "the second launch did not end";
  EXPECT_TRUE(second_out->status.success()) << second_out->status.display();
  // It starts no windows of its own: it prints the running instance's fresh addresses, which
  // open the running instance's windows (the first printed ones work once).
  std::vector<std::string> printed;
  for (std::size_t at = 0; at < second_out->stdout_bytes.size();) {
    std::size_t end = second_out->stdout_bytes.find('\n', at);
    printed.push_back(second_out->stdout_bytes.substr(at, end - at));
    at = end == std::string::npos ? second_out->stdout_bytes.size() : end + 1;
  }
  ASSERT_EQ(printed.size(), 3u) << second_out->stdout_bytes;
  EXPECT_TRUE(printed[0].starts_with("main " + opened->origin + "/index.html?launch=")) << printed[0];
  EXPECT_TRUE(printed[1].starts_with("status-bar " + opened->origin + "/")) << printed[1];
  EXPECT_TRUE(printed[2].starts_with("meeting-pill " + opened->origin + "/")) << printed[2];
  auto fresh = bridge::testing::open_address(port, printed[0].substr(printed[0].find(' ') + 1));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->meta) << "the fresh address opens the running instance's main window";

  auto echoed = line_matching(out, pending, std::regex("^second-instance "), kHandOverBound);
  ASSERT_TRUE(echoed) << "the first instance did not report the hand-over";
  auto report = support::json::Value::parse(echoed->substr(echoed->find(' ') + 1));
  ASSERT_TRUE(report) << *echoed;
  EXPECT_EQ((*report)["arguments"].dump(),
            R"([")" + std::string(HESK_DESKTOP_EXE) + R"(","tolvane://auth/callback?code=abc","--tolvane-autostart"])");
  EXPECT_EQ((*report)["cwd"], support::json::Value(elsewhere.string()));
  EXPECT_EQ((*report)["main_visible"], support::json::Value(true));
  EXPECT_EQ((*report)["main_minimised"], support::json::Value(false));
  EXPECT_EQ((*report)["main_focused"], support::json::Value(true));

  ASSERT_TRUE(first->terminate());
  auto ended = first->wait_until(support::real_clock()->now() + kSecondStartBound);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->display();

  // Both runs wrote to one log, each beginning with its start marker.
  std::ifstream log(home.log_file());
  ASSERT_TRUE(log) << "no hesk.log";
  std::vector<std::string> markers;
  for (std::string line; std::getline(log, line);) {
    if (line.find("[main] hesk desktop starting — log file: ") != std::string::npos) markers.push_back(line);
  }
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_NE(markers[0].find(home.log_file().string()), std::string::npos);
}

}  // namespace
}  // namespace hesk::app
