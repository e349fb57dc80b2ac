#include "desktop/meeting/engine/capture/meeting_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace hesk::meeting {
namespace {

std::string refused(std::string_view why) { return fmt::format("The meeting cannot be recorded: {}.", why); }

std::string link_refused(const std::filesystem::path& link) {
  return refused(fmt::format("{} is a symbolic link, and a recording is never written through one", link.string()));
}

// What links a folder of the chain may be.
enum class Links {
  none,     // the meeting's own folder: the program makes it, so a link there was planted
  of_ours,  // the meetings folder: the user may have moved it elsewhere with a link of their own
};

// The refusal for one folder of the chain; none when it is missing or a folder of ours.
std::optional<std::string> folder_refusal(const std::filesystem::path& folder, Links links) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    // A link's owner is whoever made it: one made by another user is theirs, not the user's.
    if (links == Links::none || st.st_uid != ::geteuid()) return link_refused(folder);
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;  // a dangling link: its creation fails
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;  // the folder's own creation says what is wrong
  if (st.st_uid != ::geteuid()) {
    return refused(fmt::format("the folder {} belongs to another user", folder.string()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> meeting_folder_refusal(const std::filesystem::path& meetings,
                                                  const std::filesystem::path& meeting_dir) {
  if (auto refusal = folder_refusal(meetings, Links::of_ours)) return refusal;
  if (auto refusal = folder_refusal(meeting_dir, Links::none)) return refusal;
  // What the capture and the live transcript write into; the track files are opened without
  // following a link too, this names the reason before any thread starts.
  constexpr std::array<std::string_view, 3> kWritten = {"mic.wav", "system.wav", "live"};
  for (std::string_view name : kWritten) {
    const std::filesystem::path entry = meeting_dir / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_refused(entry);
  }
  return std::nullopt;
}

}  // namespace hesk::meeting
