/*
 * Finds an executable's icon by walking the desktop entries in the XDG data folders and loading
 * the image the matching entry names. The reader lists the folders, parses each .desktop file into
 * its program and icon, and compares the program with the executable. The first match settles the
 * answer: its image is returned, or an error if it names no icon or the image cannot be found.
 * Folders are taken in order of importance, so a user's entry is met before a system one. The
 * folder list is built anew from the stored environment on each read.
 */
#include "platform/icons/linux/desktop_entry_icons.h"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "support/base/text.h"

namespace hesk::platform {

namespace {

namespace fs = std::filesystem;

// hicolor's application sizes, largest first: the pages show icons small, but a large image
// scales down cleanly.
constexpr std::array<std::string_view, 10> kIconSizes = {"512x512", "256x256", "192x192", "128x128", "96x96",
                                                         "64x64",   "48x48",   "32x32",   "24x24",   "16x16"};

// Desktop entries and icons are small; anything larger is not one.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;
constexpr std::uintmax_t kMaxIconBytes = 4 * 1024 * 1024;

// The size is checked before the file is opened, so an oversized file is never loaded. A file of
// exactly `limit` bytes still passes, and an empty one gives an empty string rather than nothing.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program of an Exec value: its first word, which may be quoted.
std::string first_word(std::string_view value) {
  value = support::trim_ascii(value);
  if (value.starts_with('"')) {
    std::string word;
    // Inside quotes, spaces belong to the word and a backslash takes the next character as it is:
    // "/opt/My App/run" %F gives /opt/My App/run. Without a closing quote the word runs to the end
    // of the value.
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        word += value[++i];
      } else if (value[i] == '"') {
        break;
      } else {
        word += value[i];
      }
    }
    return word;
  }
  // With no blank in the value, find_first_of gives npos and substr keeps all of it.
  return std::string(value.substr(0, value.find_first_of(" \t")));
}

std::string name_of(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool runs(const std::string& program, const fs::path& executable) {
  // An entry with an empty Exec value parses to an empty program, which must match nothing.
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) {
    // An entry may name a link to the program the system reports (/usr/bin/x to /usr/lib/x/x).
    std::error_code error;
    // equivalent() compares the files themselves and gives false on an error, so a program that
    // does not exist is simply no match.
    return fs::path(program) == executable || fs::equivalent(program, executable, error);
  }
  // A bare name is compared with the file name only: "term" matches /usr/bin/term.
  return program == name_of(executable.string());
}

std::optional<std::string> icon_image(const std::vector<fs::path>& data_dirs, const std::string& icon) {
  if (fs::path(icon).is_absolute()) return read_small_file(icon, kMaxIconBytes);
  // The suffix is appended, not swapped in as an extension, because icon names may contain dots:
  // org.example.editor becomes org.example.editor.png.
  const std::string file = icon.ends_with(".png") ? icon : icon + ".png";
  // Size is the outer loop, so a 256x256 image in a system folder beats a 48x48 one in the user's.
  // Folder order decides only within one size.
  for (std::string_view size : kIconSizes) {
    for (const fs::path& dir : data_dirs) {
      if (auto image = read_small_file(dir / "icons" / "hicolor" / size / "apps" / file, kMaxIconBytes)) return image;
    }
  }
  // Pixmaps come last because their folder says nothing about an image's size.
  for (const fs::path& dir : data_dirs) {
    if (auto image = read_small_file(dir / "pixmaps" / file, kMaxIconBytes)) return image;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> xdg_data_dirs(const support::Env& env) {
  std::vector<fs::path> dirs;
  auto data_home = env.get_bytes("XDG_DATA_HOME");
  // An empty variable counts as unset. With HOME missing as well, the list has no user folder.
  if (data_home && !data_home->empty()) {
    dirs.emplace_back(*data_home);
  } else if (auto home = env.get_bytes("HOME"); home && !home->empty()) {
    dirs.push_back(fs::path(*home) / ".local" / "share");
  }
  std::string system = env.get_bytes("XDG_DATA_DIRS").value_or("");
  if (system.empty()) system = "/usr/local/share:/usr/share";
  std::stringstream parts(system);
  for (std::string part; std::getline(parts, part, ':');) {
    // Empty parts are dropped: "/a::/b" gives /a and /b.
    if (!part.empty()) dirs.emplace_back(part);
  }
  return dirs;
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_group = false;
  bool has_exec = false;
  std::size_t at = 0;
  // `at` may equal the size, which substr accepts as an empty last line. After the final line `at`
  // is size + 1, which ends the loop.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = support::trim_ascii(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      // Any other header closes the group, so the Exec and Icon of a "[Desktop Action new]"
      // section are not taken for the entry's own.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Only the first equals sign splits the line, so Exec=env X=1 launcher keeps its whole value.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = support::trim_ascii(line.substr(0, equals));
    const std::string_view value = support::trim_ascii(line.substr(equals + 1));
    if (key == "Exec") {
      entry.exec = first_word(value);
      // Tracked apart from the text, because an Exec key with an empty value still makes an entry,
      // one that can match by TryExec or file name.
      has_exec = true;
    } else if (key == "TryExec") {
      entry.try_exec = std::string(value);
    } else if (key == "Icon" && !value.empty()) {
      entry.icon = std::string(value);
    }
  }
  if (!has_exec) return std::nullopt;
  return entry;
}

DesktopEntryIconReader::DesktopEntryIconReader(support::Env env) : env_(std::move(env)) {}

support::Result<std::string> DesktopEntryIconReader::read_icon_png(const fs::path& executable) {
  std::error_code error;
  // Only absolute paths must exist. A bare name such as "term" goes straight to the search.
  if (executable.is_absolute() && !fs::exists(executable, error)) {
    return std::unexpected("no such file: " + executable.string());
  }
  const std::string name = name_of(executable.string());
  const std::vector<fs::path> data_dirs = xdg_data_dirs(env_);
  for (const fs::path& dir : data_dirs) {
    const fs::path applications = dir / "applications";
    if (!fs::is_directory(applications, error)) continue;
    // The walk includes subfolders. With the error_code overloads a failure ends this folder's
    // walk without throwing, and the search goes on with the next data folder.
    for (fs::recursive_directory_iterator it(applications, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (it->path().extension() != ".desktop") continue;
      auto text = read_small_file(it->path(), kMaxEntryBytes);
      if (!text) continue;
      auto entry = parse_desktop_entry(*text);
      if (!entry) continue;
      // The file name is the last resort for entries whose Exec starts the program through another
      // one: viewer.desktop matches "viewer" even if its Exec begins with env.
      const bool matches = runs(entry->exec, executable) || (entry->try_exec && runs(*entry->try_exec, executable)) ||
                           it->path().stem() == name;
      if (!matches) continue;
      if (!entry->icon) return std::unexpected("the desktop entry " + it->path().string() + " names no icon");
      if (auto image = icon_image(data_dirs, *entry->icon)) return std::move(*image);
      return std::unexpected("no image of the icon " + *entry->icon);
    }
  }
  return std::unexpected("no desktop entry starts " + executable.string());
}

}  // namespace hesk::platform
