// The announcement and its withdrawal against a desktop's own settings (a real dconf on a
// private session bus): the desktop's accessibility switch, which the accessibility bus keeps its
// status in, is afterwards as the user had it.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/accessibility/linux/atspi_accessibility.h"
#include "support/process/child.h"
#include "support/time/clock.h"
#include "testing/atspi/atspi_session.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/system_parts/skip.h"

namespace hesk::platform {
namespace {

using namespace std::chrono_literals;
using test_atspi::AtspiSession;

constexpr const char* kSwitch = "/org/gnome/desktop/interface/toolkit-accessibility";

// One run of the dconf tool in the session's environment; its output, or the failure.
support::Result<std::string> dconf(const AtspiSession& session, const std::vector<std::string>& args) {
  auto tool = test_dbus::find_on_path("dconf");
  if (!tool) return std::unexpected(std::string("dconf is not installed"));
  support::process::Command command(*tool);
  command.env_clear().args(args).stdin_mode(support::process::Stdio::Null);
  command.stdout_mode(support::process::Stdio::Piped).stderr_mode(support::process::Stdio::Piped);
  for (const auto& [name, value] : session.environment()) command.env(name, value);
  TRY_ASSIGN(support::process::Child child, support::process::spawn(command));
  auto output = child.output_until(support::real_clock()->now() + AtspiSession::kGuard);
  if (!output) return std::unexpected("dconf did not finish: " + output.error().display());
  if (!output->status.success()) return std::unexpected("dconf failed: " + output->stderr_bytes);
  return output->stdout_bytes;
}

// Once the bus's status reads `on`; the bus follows a change of the switch on its own time.
bool announced_becomes(const AtspiSession& session, bool on) {
  const auto give_up = std::chrono::steady_clock::now() + AtspiSession::kGuard;
  while (session.assistive_technology_announced() != on) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The switch's changes as this process's settings hear them, in the order they came: "on", "off",
// or "" for no value. This process hears every change once, so once they reach this watch they
// have reached the backend's too.
class SwitchWatch {
 public:
  SwitchWatch() : settings_(g_settings_new("org.gnome.desktop.interface")) {
    g_signal_connect(settings_, "changed::toolkit-accessibility", G_CALLBACK(&SwitchWatch::on_changed), this);
    g_variant_unref(g_settings_get_value(settings_, "toolkit-accessibility"));
  }
  ~SwitchWatch() {
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
  // Once a change heard (the latest, or one still waiting) leaves the switch at `value`; false
  // when the guard ran out.
  bool heard(const std::string& value) {
    const auto give_up = std::chrono::steady_clock::now() + AtspiSession::kGuard;
    while (last_ != value) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }

 private:
  static void on_changed(GSettings* settings, const char*, gpointer self) {
    GVariant* value = g_settings_get_user_value(settings, "toolkit-accessibility");
    static_cast<SwitchWatch*>(self)->last_ = !value ? "" : g_variant_get_boolean(value) ? "on" : "off";
    if (value) g_variant_unref(value);
  }

  GSettings* settings_;
  std::string last_ = "(nothing heard)";
};

TEST(DesktopSwitch, TheWithdrawalLeavesTheSwitchAsTheUserHadIt) {
  if (auto reason = AtspiSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  if (!test_dbus::find_on_path("dconf")) SKIP_WITHOUT_SYSTEM_PART("dconf is not installed (scripts/install-deps)");
  auto started = AtspiSession::start({.accessibility = true, .field_app = false, .real_settings = true});
  ASSERT_TRUE(started) << started.error();
  // Kept until the process ends: this process's settings now hang on the session bus, and GLib
  // ends a process whose session bus goes away. Held by a static, so the leak check sees it kept.
  static AtspiSession* const session = started->release();
  session->export_to_process();

  struct Case {
    const char* name;
    std::optional<std::string> before;  // the user's value; none: never set
    // What the user writes while the program runs, in order.
    std::vector<std::string> written_meanwhile;
    std::string read_after;  // what dconf reads afterwards ("" for no value)
  };
  const Case cases[] = {
      {"never set", std::nullopt, {}, ""},
      {"set off", "false", {}, "false\n"},
      {"never set, turned off meanwhile", std::nullopt, {"false"}, "false\n"},
      {"never set, turned off and on again meanwhile", std::nullopt, {"false", "true"}, "true\n"},
      {"set off, turned off and on again meanwhile", "false", {"false", "true"}, "true\n"},
  };
  SwitchWatch watch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = c.before ? dconf(*session, {"write", kSwitch, *c.before}) : dconf(*session, {"reset", kSwitch});
    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(announced_becomes(*session, false));
    auto backend = AtspiAccessibility::start(AtspiOptions{}, support::real_clock());
    ASSERT_TRUE(backend) << backend.error();

    (*backend)->announce_assistive_technology();
    EXPECT_TRUE(announced_becomes(*session, true));
    EXPECT_EQ(dconf(*session, {"read", kSwitch}), "true\n");
    // Every change before the announcement's has been heard once it is.
    ASSERT_TRUE(watch.heard("on"));
    for (const std::string& value : c.written_meanwhile) {
      auto written = dconf(*session, {"write", kSwitch, value});
      ASSERT_TRUE(written) << written.error();
      ASSERT_TRUE(watch.heard(value == "true" ? "on" : "off"));
    }

    (*backend)->withdraw_assistive_technology();
    EXPECT_TRUE(announced_becomes(*session, c.read_after == "true\n")) << "the bus follows the switch";
    EXPECT_EQ(dconf(*session, {"read", kSwitch}), c.read_after);
  }
}

}  // namespace
}  // namespace hesk::platform
