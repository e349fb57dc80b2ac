// The program as main() starts it: its windows, the printed addresses, the commands it answers
// before the dispatcher exists, and the end on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/desktop_app.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "desktop/config/bridge_contract.h"
#include "support/base/spawn_thread.h"

namespace hesk::config {
// Declared here by hand, not through a header, so the name and signature must be kept in step with
// the definition. The fixture below passes its table to the desktop it starts.
AssetTable app_fixture_assets();
}  // namespace hesk::config

namespace hesk::app {
namespace {

using bridge::testing::bridge_request;
using bridge::testing::exchange;
using bridge::testing::open_address;
using platform::PhysicalSize;
using support::json::Object;
using support::json::Value;

// The flag and its value are both taken out of the argument list, and what remains keeps its
// order, program name first. Without the flag the port reads as 0.
TEST(DesktopArguments, APortIsReadAndEveryOtherArgumentKept) {
  struct Case {
    std::vector<std::string> arguments;
    std::uint16_t port;
    std::vector<std::string> kept;
  };
  // The last row shows that an explicit 0 gives the same port as no flag, yet its two arguments
  // are still removed.
  const Case cases[] = {
      {{"hesk_desktop"}, 0, {"hesk_desktop"}},
      {{"hesk_desktop", "--port", "8123", "--tolvane-autostart"}, 8123, {"hesk_desktop", "--tolvane-autostart"}},
      {{"hesk_desktop", "tolvane://auth", "--port", "0"}, 0, {"hesk_desktop", "tolvane://auth"}},
  };
  for (const Case& c : cases) {
    auto options = parse_arguments(c.arguments);
    ASSERT_TRUE(options) << c.arguments.size() << ": " << options.error();
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->arguments, c.kept);
  }
  struct Bad {
    std::vector<std::string> arguments;
    const char* error;
  };
  // A missing value has its own shorter message; an unusable one is quoted back. 65536 is the
  // first number past the 16-bit range and would wrap to 0 if it were merely narrowed. The empty
  // value is quoted as nothing, so that message ends in a space.
  const Bad bad[] = {
      {{"hesk_desktop", "--port"}, "--port needs a port number"},
      {{"hesk_desktop", "--port", "http"}, "--port needs a port number from 0 to 65535, not http"},
      {{"hesk_desktop", "--port", "65536"}, "--port needs a port number from 0 to 65535, not 65536"},
      {{"hesk_desktop", "--port", "-1"}, "--port needs a port number from 0 to 65535, not -1"},
      {{"hesk_desktop", "--port", ""}, "--port needs a port number from 0 to 65535, not "},
  };
  for (const Bad& b : bad) {
    auto options = parse_arguments(b.arguments);
    ASSERT_FALSE(options) << b.error;
    EXPECT_EQ(options.error(), b.error);
  }
}

// Starts a new desktop for each test without entering its event loop, which a test does itself
// through run(). A failed start is fatal in SetUp, so the test body is then not run. The port is
// read back from the bridge, since the options name none.
class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopOptions options;
    options.arguments = {"hesk_desktop"};
    options.table = config::app_fixture_assets();
    options.print = [this](const std::string& line) { lines.push_back(line); };
    auto started = Desktop::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    desktop = std::move(*started);
    port = desktop->shell().bridge().port();
  }

  // Declared before the desktop, and so destroyed after it, because the print callback given to
  // the desktop appends here through the fixture's pointer.
  std::vector<std::string> lines;
  std::unique_ptr<Desktop> desktop;
  std::uint16_t port = 0;
};

// The check goes one way: a window missing from the contract fails, while a contract page without
// a window passes unnoticed.
TEST(ProgramWindows, EachWindowLoadsThePageTheBridgeContractGivesIt) {
  for (const platform::WindowBuilder& window : program_windows()) {
    const auto& properties = window.properties();
    bool listed = false;
    for (const auto& page : config::bridge::kWindowPages) {
      if (page.label != properties.label) continue;
      listed = true;
      EXPECT_EQ(properties.url, page.page) << properties.label;
    }
    EXPECT_TRUE(listed) << properties.label;
  }
}

TEST_F(DesktopApp, BuildsTheThreeWindowsAndPrintsOneAddressForEach) {
  // Group 1 is the label, group 2 the whole address and group 3 the port, which must be the one
  // the bridge reports.
  const std::regex line_form(R"(^(main|status-bar|meeting-pill) (http://127\.0\.0\.1:(\d+)/index\.html\S*)$)");
  std::vector<std::string> labels;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    EXPECT_EQ(std::stoi(m[3]), port) << line;
    // The launch value is exactly 64 lowercase hex digits, as the first query parameter or a later
    // one.
    EXPECT_TRUE(std::regex_search(line, std::regex("[?&]launch=[0-9a-f]{64}"))) << line;
    labels.push_back(m[1]);
    auto opened = open_address(port, m[2].str());
    ASSERT_TRUE(opened && opened->meta) << line;
    EXPECT_EQ((*opened->meta)["label"], Value(m[1].str()));
    // The token is handed out in the opened page's meta and must not appear in the printed line.
    EXPECT_EQ(line.find(*(*opened->meta)["token"].as_string()), std::string::npos) << "a token was printed";
  }
  // Comparing the whole list fixes number and order, and catches an empty output, for which the
  // loop above would check nothing.
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "status-bar", "meeting-pill"}));

  auto main = desktop->shell().window_state("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->inner_size, (PhysicalSize{940, 680}));
  EXPECT_EQ(main->properties.min_inner_size, (platform::LogicalSize{780, 580}));

  auto bar = desktop->shell().window_state("status-bar");
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->visible);
  EXPECT_FALSE(bar->focused);
  EXPECT_TRUE(bar->ignores_cursor_events);
  EXPECT_TRUE(bar->always_on_top);
  EXPECT_TRUE(bar->visible_on_all_workspaces);
  EXPECT_EQ(bar->inner_size, (PhysicalSize{300, 142}));
  EXPECT_FALSE(bar->properties.decorations);
  EXPECT_FALSE(bar->properties.shadow);
  EXPECT_TRUE(bar->properties.transparent);
  EXPECT_TRUE(bar->properties.skip_taskbar);
  EXPECT_TRUE(bar->properties.resizable);

  auto pill = desktop->shell().window_state("meeting-pill");
  ASSERT_TRUE(pill);
  EXPECT_FALSE(pill->visible);
  EXPECT_FALSE(pill->focused);
  EXPECT_FALSE(pill->ignores_cursor_events) << "the pill takes clicks";
  EXPECT_EQ(pill->properties.title, "Tolvane Meeting");
  EXPECT_EQ(pill->inner_size, (PhysicalSize{200, 52}));
  EXPECT_FALSE(pill->properties.resizable);
  EXPECT_TRUE(pill->always_on_top);
}

TEST_F(DesktopApp, RunsOnTheCallingThreadAnswersCommandsNotFoundAndEndsWithZeroOnSigterm) {
  const std::thread::id test_thread = std::this_thread::get_id();
  bool ready_here = false;
  // Registered before run() so that the ready event is not missed. The flag stays false both when
  // the event never comes and when it comes on another thread.
  desktop->shell().on_run_event([&](platform::RunEvent& e) {
    if (e.kind() == platform::RunEvent::Kind::ready) ready_here = std::this_thread::get_id() == test_thread;
  });
  std::vector<std::string> answers;
  // run() occupies the test thread, so the requests come from a second one.
  auto client = support::spawn_thread("test-client", [&] {
    auto opened = open_address(port, lines.at(0).substr(lines.at(0).find(' ') + 1));
    ASSERT_TRUE(opened && opened->meta);
    std::string token(*(*opened->meta)["token"].as_string());
    for (const char* body : {R"({"command":"get_snapshot","args":{}})", R"({"command":"start_meeting"})"}) {
      auto answer = exchange(port, bridge_request(port, token, "/__bridge/invoke", body));
      answers.push_back(answer ? answer->body : "no answer");
    }
    // These go to the call path, not the invoke path: the visibility query is answered, while
    // closing the window is refused by the access list.
    for (const char* body : {R"({"operation":"window:is_visible"})", R"({"operation":"window:close"})"}) {
      auto answer = exchange(port, bridge_request(port, token, "/__bridge/call", body));
      answers.push_back(answer ? answer->body : "no answer");
    }
    // raise() signals the calling thread, here the client's, yet the run() on the test thread must
    // end.
    std::raise(SIGTERM);
  });
  EXPECT_EQ(desktop->run(), 0);
  // The join comes before the answers are read, so the vector needs no lock.
  ASSERT_TRUE(client.join());
  EXPECT_TRUE(ready_here);
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"error":"Command get_snapshot not found"})",
                                               R"({"error":"Command start_meeting not found"})", R"({"ok":true})",
                                               R"({"error":"Command window:close not allowed by ACL"})"}));
}

}  // namespace
}  // namespace hesk::app
