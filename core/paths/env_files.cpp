#include "core/paths/env_files.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/paths/detail/dotenv_parser.h"
#include "core/paths/detail/env_file_trust.h"

namespace hesk::core {

namespace {

// Environment files are a few lines; a huge one is not ours and is skipped whole.
constexpr std::size_t kMaxEnvFileBytes = 1024 * 1024;

std::optional<std::string> read_env_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxEnvFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxEnvFileBytes) return std::nullopt;
  return bytes;
}

// The desktop session's variables, which GTK, D-Bus, the accessibility bus and the sound server's
// library read straight from the C environment, where a value loaded after start-up never lands.
bool reads_only_the_c_environment(std::string_view name) {
  constexpr std::array<std::string_view, 7> kNames = {"DISPLAY",     "WAYLAND_DISPLAY",          "XDG_RUNTIME_DIR",
                                                      "GDK_BACKEND", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                                                      "PULSE_SERVER"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool holds_unicode_value(const EnvTarget& target, std::string_view name) {
  return target.lookup(name).state == support::EnvLookup::State::Value;
}

// The nearest ".env" at or above `start`, or none. The search stops at the root, at a folder
// that is not trusted, and when asking about an entry fails for a reason other than absence.
std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start, const FileOwner& owner) {
  std::filesystem::path folder = start;
  while (true) {
    if (!detail::is_trusted_folder(folder, owner)) return std::nullopt;
    std::filesystem::path candidate = folder / ".env";
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(candidate, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!error && std::filesystem::is_regular_file(status)) return candidate;
    std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
}

}  // namespace

support::EnvLookup ProcessEnvTarget::lookup(std::string_view name) const {
  return support::Env::process().lookup(name);
}

void ProcessEnvTarget::assign(std::string_view name, std::string_view value) {
  if (reads_only_the_c_environment(name)) {
    unapplied_.push_back(
        fmt::format("{} from a .env file is not used: the system libraries read it from the environment "
                    "the program starts in; set it there",
                    name));
    return;
  }
  if (auto stored = support::set_env_file_value(name, value); !stored) unapplied_.push_back(stored.error());
}

bool apply_env_file(const std::filesystem::path& file, EnvTarget& target, const FileOwner& owner) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (!detail::is_trusted_folder(folder, owner) || !detail::is_trusted_file(file, owner)) {
    return false;
  }
  auto text = read_env_file(file);
  if (!text) return false;
  for (const detail::DotenvAssignment& assignment : detail::parse_dotenv(*text).assignments) {
    if (holds_unicode_value(target, assignment.name)) continue;
    target.assign(assignment.name, assignment.value);
  }
  return true;
}

void load_env_files(const FolderProvider& folders, EnvTarget& target, const FileOwner& owner) {
  if (auto executable = folders.executable_path(); executable && executable->has_parent_path()) {
    apply_env_file(executable->parent_path() / ".env", target, owner);
  }

  if (!holds_unicode_value(target, "GATEWAY_API_KEY")) {
    support::EnvLookup home = target.lookup("HOME");
    // A relative HOME would name a folder below wherever the program was started.
    std::filesystem::path home_folder(home.bytes);
    if (home.state == support::EnvLookup::State::Value && home_folder.is_absolute()) {
      apply_env_file(home_folder / "Glossmere" / ".env", target, owner);
    }
  }

  if (auto working = folders.working_folder()) {
    if (auto found = find_upward(*working, owner)) apply_env_file(*found, target, owner);
  }
}

}  // namespace hesk::core
