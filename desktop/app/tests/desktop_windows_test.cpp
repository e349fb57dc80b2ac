// The real program on a private display and session bus: it opens its windows as GTK windows
// holding web views, and its main page, loaded in WebKit under the label "main", reaches the
// dispatcher with a command and hears an event the core emits (the program's own probe,
// switched on for this launch, reports both on its output); its link scheme is claimed, and a
// link given to a second launch reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "desktop/app/desktop_windows.h"
#include "desktop/app/tests/program_process.h"
#include "support/json/value.h"
#include "support/process/child.h"
#include "testing/atspi/atspi_session.h"
#include "testing/system_parts/skip.h"

namespace hesk::app {
namespace {

using namespace std::chrono_literals;
namespace process = support::process;
using testing::line_matching;

// Failure guards for real events (the program and WebKit start, a page loads), not waits.
constexpr auto kStartBound = 60s;

// The tray's icon folders in `temporary`.
std::size_t tray_folders(const std::filesystem::path& temporary) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entries(temporary, error), end; !error && entries != end;
       entries.increment(error)) {
    count += entries->path().filename().string().starts_with("tolvane-tray-");
  }
  return count;
}

TEST(ProgramOnADisplay, OpensItsWindowsAndItsMainPageTalksToTheCore) {
  if (auto reason = test_atspi::AtspiSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto desktop = test_atspi::AtspiSession::start({.accessibility = false, .field_app = false});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::TempHome home;
  process::Command command = testing::program(home.path(), {"--port", "0", "--echo-second-instance"});
  command.env("DISPLAY", (*desktop)->display())
      .env("DBUS_SESSION_BUS_ADDRESS", (*desktop)->session_bus())
      .env("GDK_BACKEND", "x11")
      .env("NO_AT_BRIDGE", "1")
      .env("HOSTNAME", "probe-host")
      .env("TMPDIR", (home.path() / "tmp").string())
      .env(std::string(kDesktopProbeVariable), "1");
  std::filesystem::create_directories(home.path() / "tmp");
  auto program = process::spawn(command);
  ASSERT_TRUE(program) << program.error();
  process::PipeReader& out = *program->stdout_pipe();
  std::string pending;

  for (const char* label : {"main", "status-bar", "meeting-pill"}) {
    EXPECT_TRUE(
        line_matching(out, pending, std::regex(std::string("^") + label + " window on the desktop$"), kStartBound))
        << label;
  }
  auto page = line_matching(out, pending, std::regex("^probe page "), kStartBound);
  ASSERT_TRUE(page) << "the main page was never probed";
  auto found = support::json::Value::parse(page->substr(std::string("probe page ").size()));
  ASSERT_TRUE(found) << *page;
  ASSERT_TRUE(found->is_object()) << *page;
  ASSERT_NE(found->find("label"), nullptr) << *page;
  EXPECT_EQ(found->find("label")->dump(), R"("main")") << *page;
  ASSERT_NE(found->find("hostname"), nullptr) << *page;
  EXPECT_EQ(found->find("hostname")->dump(), R"("probe-host")") << "the dispatcher's answer to get_hostname";

  auto heard = line_matching(out, pending, std::regex("^probe heard "), kStartBound);
  ASSERT_TRUE(heard) << "the core's event never reached the page";
  EXPECT_EQ(*heard, R"(probe heard {"from":"core"})");
  EXPECT_EQ(tray_folders(home.path() / "tmp"), 1u) << "the tray's icon is not in the temporary folder";

  // The link scheme was claimed for this home at start.
  std::string entry;
  {
    std::ifstream in(home.path() / "data" / "applications" / "tolvane-links.desktop");
    std::stringstream text;
    text << in.rdbuf();
    entry = text.str();
  }
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tolvane;"), std::string::npos) << entry;

  // A link given to a second launch reaches this one, and the second launch ends.
  process::Command again = testing::program(home.path(), {"tolvane://meeting/7"});
  again.env("DISPLAY", (*desktop)->display())
      .env("DBUS_SESSION_BUS_ADDRESS", (*desktop)->session_bus())
      .env("GDK_BACKEND", "x11")
      .env("NO_AT_BRIDGE", "1");
  auto second = process::spawn(again);
  ASSERT_TRUE(second) << second.error();
  auto second_ended = second->wait_until(support::real_clock()->now() + kStartBound);
  ASSERT_TRUE(second_ended) << "the second launch did not end";
  EXPECT_TRUE(second_ended->success());
  auto handed = line_matching(out, pending, std::regex("^second-instance "), kStartBound);
  ASSERT_TRUE(handed) << "the running program heard nothing of the second launch";
  EXPECT_NE(handed->find(R"("tolvane://meeting/7")"), std::string::npos) << *handed;

  ASSERT_TRUE(program->terminate());
  auto ended = program->wait_until(support::real_clock()->now() + kStartBound);
  ASSERT_TRUE(ended) << "the program did not end on SIGTERM";
  EXPECT_TRUE(ended->success());
  EXPECT_EQ(tray_folders(home.path() / "tmp"), 0u) << "the tray's icon folder outlived the program";
}

}  // namespace
}  // namespace hesk::app
