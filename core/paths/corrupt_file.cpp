/*
 * Moves an unreadable file out of the way by renaming it within its own folder, under a name built
 * from the UTC time. It looks for an unused name first, then renames, then logs. Failures come
 * back as error text rather than exceptions.
 */
#include "core/paths/corrupt_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "support/log/log.h"

namespace hesk::core {
namespace {

constexpr std::string_view kLogTarget = "hesk_core::files";
// Two copies within one second (a start-up loop) get a counter rather than replacing each other.
constexpr int kMaxSameSecondCopies = 100;

std::string utc_stamp(support::WallTime now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

support::Result<std::filesystem::path> set_corrupt_file_aside(const std::filesystem::path& file, std::string_view why,
                                                              support::WallTime now) {
  // The suffix goes after the full file name, extension included.
  const std::string base = file.string() + ".corrupt-" + utc_stamp(now);
  std::filesystem::path copy = base;
  std::error_code ec;
  // The first try has no counter; later ones run from "-2" to "-100". The check comes before the
  // rename because rename() silently replaces an existing file.
  for (int n = 2; std::filesystem::exists(copy, ec) && n <= kMaxSameSecondCopies; ++n) {
    copy = base + "-" + std::to_string(n);
  }
  // The loop also ends when the counter runs out, so the last name still needs testing.
  if (std::filesystem::exists(copy, ec)) {
    return std::unexpected(fmt::format("{} could not be read ({}) and no name is free to keep it", file.string(), why));
  }
  if (::rename(file.c_str(), copy.c_str()) != 0) {
    // Copied at once, since later calls may change errno or the text strerror points to.
    std::string error = std::strerror(errno);
    support::log::warn(kLogTarget, fmt::format("[files] {} could not be read ({}) and could not be kept aside: {}",
                                               file.string(), why, error));
    return std::unexpected(fmt::format("could not keep {} aside: {}", file.string(), error));
  }
  support::log::warn(kLogTarget,
                     fmt::format("[files] {} could not be read ({}); it is kept as {} and a new one is made",
                                 file.string(), why, copy.filename().string()));
  return copy;
}

}  // namespace hesk::core
