/*
 * Brings up one private X display and session bus for the whole test process and starts shells on
 * it. A global test environment fills a single shared record, holding either the running session
 * or the reason there is none, and the accessors read that record. Check the reason before asking
 * for the display or bus, since without a session there is nothing to read them from. Shells start
 * with fixed identity, arguments and an echo command, which cases compare against.
 */
#include "desktop/bridge/gtk/tests/desktop_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/config/asset_table.h"
#include "testing/atspi/atspi_session.h"

namespace hesk::config {
AssetTable gtk_test_pages();
}  // namespace hesk::config

namespace hesk::gtk::testing {
namespace {

struct Desktop {
  std::unique_ptr<test_atspi::AtspiSession> session;
  std::string unavailable;
};

Desktop& desktop() {
  // Built on first use, so it does not depend on the order in which static objects of different
  // files are set up.
  static Desktop d;
  return d;
}

class DesktopEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    Desktop& d = desktop();
    if (auto reason = test_atspi::AtspiSession::unavailable_reason()) {
      // Kept as text and not raised as a failure, which lets each suite skip with the reason.
      d.unavailable = *reason;
      return;
    }
    auto started = test_atspi::AtspiSession::start({.accessibility = false, .field_app = false});
    if (!started) {
      d.unavailable = started.error();
      return;
    }
    d.session = std::move(*started);
    // Before GTK or WebKit start a thread: they read these once.
    d.session->export_to_process();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override { desktop().session.reset(); }
};

// Registration happens during static initialisation, ahead of the test run. GoogleTest takes
// ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kDesktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace

const std::string& desktop_unavailable() { return desktop().unavailable; }
const std::string& desktop_display() { return desktop().session->display(); }
const std::string& desktop_bus() { return desktop().session->session_bus(); }

std::filesystem::path artefact_folder() {
  const char* given = std::getenv("TOLVANE_TEST_ARTEFACTS");
  std::filesystem::path folder =
      given && *given ? std::filesystem::path(given) : std::filesystem::temp_directory_path() / "tolvane-gtk-artefacts";
  // Creates missing parents too and accepts a folder that already exists.
  std::filesystem::create_directories(folder);
  return folder;
}

std::unique_ptr<GtkShell> start_shell(int window_scale, std::shared_ptr<OpenedLinks> opened,
                                      std::vector<std::pair<std::string, std::string>> xdg_environment,
                                      std::filesystem::path applications_folder) {
  GtkShell::Options options;
  options.hub.table = config::gtk_test_pages();
  options.hub.identity = {"Tolvane", "2.4.4", "app.tolvane.desktop"};
  options.window_scale = window_scale;
  options.arguments = {"/opt/tolvane/tolvane", "tolvane://open/settings"};
  options.program = "/opt/tolvane/tolvane";
  options.xdg_environment = std::move(xdg_environment);
  // An empty path keeps the default that the options carry.
  if (!applications_folder.empty()) options.applications_folder = applications_folder;
  // Holds its own share of the record, so a link opened late still has somewhere to go.
  options.open_external = [opened](const std::string& uri) {
    std::lock_guard lock(opened->mutex);
    opened->uris.push_back(uri);
  };
  auto started = GtkShell::start(std::move(options));
  if (!started) {
    // Marks the case failed without ending it, so callers must check for null.
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  (*started)->set_command_handler(
      platform::answer_at_once([](const platform::CommandInvocation& call) -> support::Result<support::json::Value> {
        if (call.name != "echo") return std::unexpected(std::string("no such test command"));
        support::json::Object answer;
        answer.append_unchecked("window", support::json::Value(call.window));
        // A call without a JSON body is echoed with a default-constructed value as its args.
        answer.append_unchecked("args", call.json() ? *call.json() : support::json::Value());
        return support::json::Value(std::move(answer));
      }));
  return std::move(*started);
}

bool wait_for_bridged_page(GtkShell& shell, const std::string& label) {
  const auto end = std::chrono::steady_clock::now() + kRealGuard;
  // Each try is a round trip to the page, which waits for its document to be parsed; a try that
  // lands on the blank document before the page is committed simply goes again.
  const std::string body =
      "if (document.readyState === 'loading') {"
      "  await new Promise(function (done) { document.addEventListener('DOMContentLoaded', done); });"
      "}"
      "var text = document.getElementById('text');"
      "return text ? text.textContent : null;";
  std::string last;
  // The deadline is checked between tries only, so one slow evaluation can run past it.
  while (std::chrono::steady_clock::now() < end) {
    auto text = shell.evaluate(label, body);
    if (text && text->find("bridged as " + label) != std::string::npos) return true;
    // Keeps the last text or error for the failure message.
    last = text ? *text : text.error();
  }
  ADD_FAILURE() << "the page of " << label << " last said: " << last;
  return false;
}

}  // namespace hesk::gtk::testing
