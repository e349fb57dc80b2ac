/*
 * Switches start at login by writing or removing one desktop entry file, and reads the setting
 * back from that same file. Enabling builds the entry text, whose command line goes through the
 * argument quoting, and writes it to the path given at construction. No on/off flag is kept in
 * memory, so a change made to the file from outside shows at the next query.
 */
#include "desktop/shell/xdg/xdg_autostart.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "support/base/text.h"
#include "support/fs/atomic_write.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

// A relative or empty XDG_CONFIG_HOME is treated as unset, and the home folder decides instead.
std::optional<fs::path> autostart_folder(const support::Env& env, const std::optional<fs::path>& home) {
  if (auto config = env.get_bytes("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    return fs::path(*config) / "autostart";
  }
  if (!home || home->empty()) return std::nullopt;
  return *home / ".config" / "autostart";
}

// Two passes, because the Exec quoting and the entry's string value each have their own escaping.
// For a$b the first pass gives "a\$b" with its quotes, and the second doubles the backslash to
// "a\\$b". A percent sign alone needs no quotes: 50% becomes 50%%.
std::string exec_argument(std::string_view argument) {
  bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  // The Exec value is itself a string value, whose own escape is the backslash.
  std::string value;
  for (char c : out) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string autostart_entry(std::string_view name, const fs::path& program, const std::vector<std::string>& arguments) {
  // Quoted even when plain: a path is never read as anything but one argument.
  std::string program_text = program.string();
  std::string exec = exec_argument(program_text);
  // Text that came back unquoted held no reserved character, so plain quotes can be put around it
  // without further escaping.
  if (!exec.starts_with('"')) exec = "\"" + exec + "\"";
  for (const std::string& argument : arguments) exec += " " + exec_argument(argument);
  return fmt::format(
      "[Desktop "
      "Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      name, exec);
}

XdgAutostart::XdgAutostart(fs::path entry, std::string name, fs::path program)
    : entry_(std::move(entry)), name_(std::move(name)), program_(std::move(program)) {}

// An entry already there is replaced whole, which also drops a Hidden=true line that had switched
// it off.
support::Result<void> XdgAutostart::enable() {
  std::error_code error;
  fs::create_directories(entry_.parent_path(), error);
  if (error) return std::unexpected(fmt::format("create {}: {}", entry_.parent_path().string(), error.message()));
  auto written =
      support::write_file_atomic(entry_, autostart_entry(name_, program_, {std::string(kAutostartArgument)}));
  if (!written) return std::unexpected(fmt::format("write {}: {}", entry_.string(), written.error().message()));
  return {};
}

support::Result<void> XdgAutostart::disable() {
  std::error_code error;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(entry_, error);
  if (error) return std::unexpected(fmt::format("remove {}: {}", entry_.string(), error.message()));
  return {};
}

support::Result<bool> XdgAutostart::is_enabled() {
  std::error_code error;
  auto status = fs::status(entry_, error);
  // Tested before the error code, since a missing file can set that too, and here it simply means
  // disabled.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return std::unexpected(fmt::format("read {}: {}", entry_.string(), error.message()));
  if (!fs::is_regular_file(status)) return false;
  std::ifstream in(entry_);
  if (!in) return std::unexpected(fmt::format("read {}: cannot open", entry_.string()));
  std::string line;
  while (std::getline(in, line)) {
    // A desktop that hides the entry has switched it off.
    if (support::trim(line) == "Hidden=true") return false;
  }
  return true;
}

}  // namespace hesk::shell
