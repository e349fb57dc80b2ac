// A real browser on a private accessibility desktop: it shows its page's text field to the
// program's reads only after the program's nudge. Started while no assistive technology is
// announced it never joins the accessibility bus; started after the announcement it exposes
// its windows but builds no tree below them until an assistive technology asks it something.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/paths/testing/temp_folder.h"
#include "paster/uia_handlers.h"
#include "platform/accessibility/linux/atspi_accessibility.h"
#include "support/process/child.h"
#include "support/time/clock.h"
#include "testing/atspi/atspi_session.h"
#include "testing/system_parts/skip.h"

namespace hesk::platform {
namespace {

using namespace std::chrono_literals;
using test_atspi::AtspiSession;

constexpr const char* kBrowser = "/usr/bin/chromium";
// A failure guard for real events: the browser starting, and its tree following the nudge.
constexpr auto kBrowserGuard = 90s;

// The browser headless with a fresh profile, showing `page`, on the session's display and bus.
support::Result<support::process::Child> start_browser(const AtspiSession& session, const std::filesystem::path& folder,
                                                       const std::filesystem::path& page) {
  support::process::Command browser(kBrowser);
  browser.env_clear()
      .env("PATH", "/usr/local/bin:/usr/bin:/bin")
      .env("HOME", (folder / "home").string())
      .env("XDG_RUNTIME_DIR", (folder / "runtime").string())
      .env("DISPLAY", session.display())
      .env("DBUS_SESSION_BUS_ADDRESS", session.session_bus())
      .args({"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--password-store=basic", "--user-data-dir=" + (folder / "profile").string(), "file://" + page.string()})
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Null);
  return support::process::spawn(browser);
}

TEST(AtspiBrowser, ANudgedBrowserShowsItsPageFieldToTheReads) {
  if (auto reason = AtspiSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  if (::access(kBrowser, X_OK) != 0) SKIP_WITHOUT_SYSTEM_PART("chromium is not installed (scripts/install-deps)");
  auto session = AtspiSession::start({.accessibility = true, .field_app = false});
  ASSERT_TRUE(session) << session.error();
  (*session)->export_to_process();
  auto backend = AtspiAccessibility::start(AtspiOptions{}, support::real_clock());
  ASSERT_TRUE(backend) << backend.error();
  ASSERT_EQ((*session)->assistive_technology_announced(), false);

  // The first nudge (of an application not on the bus) announces the assistive technology.
  (*backend)->nudge_accessibility(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*session)->assistive_technology_announced(), true);

  core::testing::TempFolder folder;
  for (const char* sub : {"home", "runtime", "profile"}) std::filesystem::create_directories(folder.path() / sub);
  std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
  const std::filesystem::path page = folder.path() / "page.html";
  std::ofstream(page) << "<!doctype html><title>Field page</title><p>Notes</p>"
                         "<input value=\"typed in the page\" autofocus>";
  auto browser = start_browser(**session, folder.path(), page);
  ASSERT_TRUE(browser) << browser.error();
  const auto pid = static_cast<std::uint32_t>(browser->pid());
  struct Stop {
    support::process::Child& child;
    ~Stop() {
      (void)child.kill_tree();
      (void)child.wait_until(support::real_clock()->now() + 30s);
    }
  } stop{*browser};

  const auto give_up = std::chrono::steady_clock::now() + kBrowserGuard;
  // The browser's window becomes the active one once it has joined the bus.
  while ((*backend)->foreground_process_id() != pid) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the browser never joined the accessibility bus";
    std::this_thread::yield();
  }
  (*backend)->nudge_accessibility(pid);
  auto client = (*backend)->connect();
  ASSERT_NE(client, nullptr);
  // Its tree follows the answer; each look is a round trip to the browser.
  std::optional<std::string> field;
  while ((field = paster::read_focused(*client, true, pid)) != "typed in the page") {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << "the page's field never became readable; last read: " << field.value_or("(nothing)");
    std::this_thread::yield();
  }
}

}  // namespace
}  // namespace hesk::platform
