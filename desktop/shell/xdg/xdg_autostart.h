#pragma once
// Start at login on Linux desktops: an entry in the user's XDG autostart folder that starts the
// program with "--tolvane-autostart". Present (and not hidden) means enabled.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/plugins.h"
#include "support/base/env.h"

namespace hesk::shell {

// The argument the entry passes; the run events look for it to start without the main window.
inline constexpr std::string_view kAutostartArgument = "--tolvane-autostart";

// "$XDG_CONFIG_HOME/autostart" (an absolute value only), else "~/.config/autostart"; none
// without a home folder.
std::optional<std::filesystem::path> autostart_folder(const support::Env& env,
                                                      const std::optional<std::filesystem::path>& home);

// One argument of an Exec line, quoted when it must be, with the escapes desktop entries require
// ("%" doubled; inside quotes '"', '`', '$' and '\' escaped; then '\' escaped again for the value).
std::string exec_argument(std::string_view argument);

// The whole desktop entry that starts `program` with `arguments`; the program is always quoted.
std::string autostart_entry(std::string_view name, const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

class XdgAutostart final : public platform::Autostart {
 public:
  // `entry` is the file to write ("<folder>/<identifier>.desktop"); `program` the executable.
  XdgAutostart(std::filesystem::path entry, std::string name, std::filesystem::path program);

  support::Result<void> enable() override;
  support::Result<void> disable() override;
  support::Result<bool> is_enabled() override;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path program_;
};

}  // namespace hesk::shell
