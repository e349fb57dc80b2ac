// The real program on a private display and session bus: it opens its windows as GTK windows
// holding web views, and its main page, loaded in WebKit under the label "main", reaches the
// dispatcher with a command and hears an event the core emits (the program's own probe,
// switched on for this launch, reports both on its output); its link scheme is claimed, and a
// link given to a second launch reaches it. Stopped and started again over the same home, its
// main page finds what it stored in the run before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "desktop/app/desktop_windows.h"
#include "desktop/app/tests/program_process.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "support/base/result.h"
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
  const std::filesystem::path merged = home.path() / "data" / "Glossmere" / "meetings" / "m-1" / "meeting.merged.wav";
  std::filesystem::create_directories(merged.parent_path());
  std::ofstream(merged, std::ios::binary) << std::string("RIFF\x24\0\0\0WAVE", 12);
  std::ofstream(home.path() / "outside.wav", std::ios::binary) << "RIFF";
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

  // The web views' server hands the pages a meeting's audio from the app-data folder, and
  // nothing from outside it.
  ASSERT_NE(found->find("origin"), nullptr) << *page;
  const std::string origin(found->find("origin")->as_string().value_or(""));
  std::smatch port;
  ASSERT_TRUE(std::regex_search(origin, port, std::regex(R"(^http://127\.0\.0\.1:(\d+)$)"))) << origin;
  const auto fetch = [&](const std::filesystem::path& file) {
    return bridge::testing::get(static_cast<std::uint16_t>(std::stoi(port[1])), testing::local_asset_target(file),
                                {{"Sec-Fetch-Site", "same-origin"}}, origin.substr(std::string("http://").size()));
  };
  auto audio = fetch(merged);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 200) << audio->body;
  EXPECT_EQ(audio->header("Content-Type"), "audio/wav");
  auto outside = fetch(home.path() / "outside.wav");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403) << outside->body;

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

// One run of the program on `desktop` over `home`, until its probe has reported the main page;
// then it is stopped as a user's session would stop it. The probe's report, or why there is none.
support::Result<support::json::Value> probed_run(test_atspi::AtspiSession& desktop, const std::filesystem::path& home) {
  process::Command command = testing::program(home, {"--port", "0"});
  command.env("DISPLAY", desktop.display())
      .env("DBUS_SESSION_BUS_ADDRESS", desktop.session_bus())
      .env("GDK_BACKEND", "x11")
      .env("NO_AT_BRIDGE", "1")
      .env("TMPDIR", (home / "tmp").string())
      .env(std::string(kDesktopProbeVariable), "1");
  std::filesystem::create_directories(home / "tmp");
  TRY_ASSIGN(process::Child program, process::spawn(command));
  std::string pending;
  auto page = line_matching(*program.stdout_pipe(), pending, std::regex("^probe page "), kStartBound);
  (void)program.terminate();
  auto ended = program.wait_until(support::real_clock()->now() + kStartBound);
  if (!page) return std::unexpected(std::string("the main page was never probed"));
  if (!ended || !ended->success()) return std::unexpected(std::string("the program did not end well on SIGTERM"));
  auto found = support::json::Value::parse(page->substr(std::string("probe page ").size()));
  if (!found || !found->is_object()) return std::unexpected("not a probe report: " + *page);
  return std::move(*found);
}

TEST(ProgramOnADisplay, WhatItsMainPageStoredIsReadBackByTheNextRunInAPrivateFolder) {
  if (auto reason = test_atspi::AtspiSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto desktop = test_atspi::AtspiSession::start({.accessibility = false, .field_app = false});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::TempHome home;

  auto first = probed_run(**desktop, home.path());
  ASSERT_TRUE(first) << first.error();
  auto second = probed_run(**desktop, home.path());
  ASSERT_TRUE(second) << second.error();

  // Each run's page counts itself in its local storage: the second finds the first's count.
  for (const auto& [report, runs] : {std::pair{&*first, 1u}, std::pair{&*second, 2u}}) {
    SCOPED_TRACE(report->dump());
    ASSERT_NE(report->find("label"), nullptr);
    EXPECT_EQ(report->find("label")->dump(), R"("main")");
    ASSERT_NE(report->find("probedRuns"), nullptr);
    EXPECT_EQ(report->find("probedRuns")->as_u64(), runs);
  }
  ASSERT_NE(first->find("origin"), nullptr);
  ASSERT_NE(second->find("origin"), nullptr);
  EXPECT_EQ(second->find("origin")->dump(), first->find("origin")->dump()) << "the page moved to another address";

  // What the views keep is the user's alone.
  const std::filesystem::path webkit = home.path() / "data" / "Glossmere" / "webkit";
  for (const std::filesystem::path& folder : {webkit, webkit / "data", webkit / "cache"}) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(folder, error);
    ASSERT_FALSE(error) << folder << ": " << error.message();
    EXPECT_EQ(status.type(), std::filesystem::file_type::directory) << folder;
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all) << folder;
  }
}

}  // namespace
}  // namespace hesk::app
