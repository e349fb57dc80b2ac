#include "desktop/commands/desktop_prefs_commands.h"

#include "desktop/commands/log_targets.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/prefs/desktop_prefs.h"
#include "core/prefs/prefs_file.h"
#include "desktop/shell/login_and_notify.h"
#include "desktop/stt/local_model_inventory.h"
#include "desktop/stt/stt_policy.h"
#include "support/base/panic.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

using support::json::Value;

// The stored record with its speech fields brought in line with the policy. Saving that is
// only a courtesy to later readers: when it fails the page still gets the normalised record.
core::DesktopPrefs read_normalized_prefs(const core::FolderProvider& folders) {
  auto saved = stt::normalize_saved_stt_prefs(folders);
  if (saved) return std::move(*saved);
  support::log::warn(kCommandsLog,
                     fmt::format("[stt-policy] couldn't persist normalized preferences: {}", saved.error()));
  return stt::normalize_stt_prefs(core::load_prefs(folders));
}

// Saves first and applies start at login after, so a refused login entry leaves the file with
// the user's choice (a later start applies it again) and the page with the reason.
support::Result<void> store_prefs(const shell::AppHandle& app, const core::FolderProvider& folders,
                                  const core::DesktopPrefs& sent) {
  const core::DesktopPrefs previous = core::load_prefs(folders);
  const core::DesktopPrefs next = stt::normalize_stt_prefs(sent);
  TRY(core::save_prefs(folders, next));
  if (previous.launch_at_login != next.launch_at_login) TRY(shell::apply_launch_at_login(app, next.launch_at_login));
  return {};
}

}  // namespace

void bind_desktop_prefs_commands(Dispatcher& dispatcher, const CommandServices& services) {
  if (!services.folders) support::panic("the preferences commands need folders");
  auto folders = services.folders;
  dispatcher.bind("get_stt_setup_policy", [](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(stt::init_stt_setup_policy());
  });
  dispatcher.bind("get_desktop_prefs", [folders](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(read_normalized_prefs(*folders));
  });
  dispatcher.bind(
      "set_desktop_prefs",
      [folders](const CommandContext& call) -> support::Result<Value> {
        TRY(store_prefs(call.app, *folders, call.args.decoded<core::DesktopPrefs>("prefs")));
        return Value();
      },
      RecordChecks{{"prefs", record_check<core::DesktopPrefs>()}});
  // The speech settings read it beside the policy and the preferences; reading changes nothing.
  dispatcher.bind("local_model_inventory", [folders](const CommandContext&) -> support::Result<Value> {
    TRY_ASSIGN(stt::LocalModelInventory inventory, stt::build_local_model_inventory(*folders));
    return support::json::to_value(inventory);
  });
}

}  // namespace hesk::commands
