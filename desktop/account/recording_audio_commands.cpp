/*
 * Fetches a recording's audio, saves it as a download, or deletes the history entry, each time
 * through the backend endpoint, whose lookup error ends the call. A download holds the whole audio
 * in memory before it touches the disk. It then writes a finished sibling file and gives that file
 * its final name with a hard link, so the final name never shows a half-written file. Where links
 * are not possible, the bytes go straight to the final name through the same exclusive write. The
 * process-wide state here is the pair of statics behind the sibling names.
 */
#include "desktop/account/recording_audio_commands.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "desktop/account/command_backend.h"
#include "desktop/backend_client/history.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/xdg/downloads.h"

namespace hesk::account {
namespace {

namespace fs = std::filesystem;

// Different for every sibling this process makes, and unlikely to meet another process's.
std::string sibling_tag() {
  // Both statics are set up once per process, and the atomic counter gives concurrent downloads
  // different numbers: a base of 42 yields "42-0", then "42-1".
  static const unsigned base = std::random_device{}();
  static std::atomic<unsigned> counter{0};
  return std::to_string(base) + "-" + std::to_string(counter.fetch_add(1));
}

// Streams report only that they failed, so the cause is taken from errno. A zero there means no
// cause was recorded, and the fallback keeps the failure from turning into a success code.
std::error_code last_error_or(std::errc fallback) {
  const int code = errno;
  return code != 0 ? std::error_code(code, std::generic_category()) : std::make_error_code(fallback);
}

// Creates `path` (it must not exist) holding all of `bytes`; on failure nothing is left at `path`.
// file_exists when the name was taken.
std::error_code write_exclusive(const fs::path& path, std::string_view bytes) {
  // Cleared so that a value left by an earlier call is not reported as this file's error.
  errno = 0;
  // With noreplace the existence check and the creation are one step, so two writers cannot both
  // get the name.
  std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::noreplace);
  if (!out) {
    std::error_code exists;
    if (fs::exists(path, exists)) return std::make_error_code(std::errc::file_exists);
    return last_error_or(std::errc::io_error);
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show only here; the stream is therefore
  // tested after the close.
  out.close();
  if (!out) {
    // Read before the removal below, which could change errno.
    std::error_code error = last_error_or(std::errc::io_error);
    std::error_code ignored;
    fs::remove(path, ignored);
    return error;
  }
  return {};
}

// Errors after which creating the file directly may still work, since they concern the link and
// not the name or the folder.
bool links_unsupported(const std::error_code& error) {
  return error == std::errc::operation_not_permitted || error == std::errc::function_not_supported ||
         error == std::errc::operation_not_supported || error == std::errc::too_many_links ||
         error == std::errc::cross_device_link;
}

}  // namespace

support::Result<fs::path> write_new_download(const fs::path& target, const std::string& name, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  fs::path sibling;
  std::error_code error;
  // Only a taken name repeats the loop, and each pass draws a new tag.
  do {
    // Not named after the target, so that a name near the system's length limit still fits.
    sibling = folder / (".hesk-download-" + sibling_tag() + ".part");
    error = write_exclusive(sibling, bytes);
  } while (error == std::errc::file_exists);
  if (error) return std::unexpected(error.message());

  fs::path candidate = target;
  // A placeholder: each way out of the loop sets the outcome first.
  support::Result<fs::path> outcome = std::unexpected(std::string());
  while (true) {
    std::error_code link_error;
    // Linking fails on an existing name, where a POSIX rename would replace the file.
    fs::create_hard_link(sibling, candidate, link_error);
    if (!link_error) {
      outcome = candidate;
      break;
    }
    if (link_error == std::errc::file_exists) {
      // Taken since the name was chosen: the next free one, unless nothing free is left.
      fs::path next = shell::free_download_path(folder, name);
      if (next == candidate) {
        outcome = std::unexpected(link_error.message());
        break;
      }
      candidate = std::move(next);
      continue;
    }
    if (links_unsupported(link_error)) {
      // A file system without hard links: create the target itself, exclusively.
      std::error_code write_error = write_exclusive(candidate, bytes);
      if (!write_error) {
        outcome = candidate;
        break;
      }
      if (write_error == std::errc::file_exists) {
        fs::path next = shell::free_download_path(folder, name);
        // An unchanged name would repeat the same failure for ever, so it falls through to the
        // error instead.
        if (next != candidate) {
          candidate = std::move(next);
          continue;
        }
      }
      outcome = std::unexpected(write_error.message());
      break;
    }
    outcome = std::unexpected(link_error.message());
    break;
  }
  std::error_code ignored;
  // After a link this drops only the extra name and the audio stays under the candidate; after a
  // direct write or a failure it deletes the spare copy.
  fs::remove(sibling, ignored);
  return outcome;
}

support::Result<std::vector<std::uint8_t>> get_recording_audio_bytes(const shell::AppHandle& app, std::string_view id) {
  TRY_ASSIGN(auto endpoint, command_endpoint(app));
  TRY_ASSIGN(std::string audio, backend_client::fetch_recording_audio(command_http_client(app), endpoint, id));
  // Converts each char to its unsigned value, so a byte held as -1 comes out as 255.
  return std::vector<std::uint8_t>(audio.begin(), audio.end());
}

support::Result<std::string> download_recording_audio(const shell::AppHandle& app, std::string_view id,
                                                      std::string_view filename) {
  auto environment = shell::shell_environment(app);
  // Comes first, so that a missing Downloads folder ends the call before the audio is requested.
  TRY_ASSIGN(fs::path target, shell::save_to_downloads(*environment->folders, environment->env, filename));
  TRY_ASSIGN(auto endpoint, command_endpoint(app));
  TRY_ASSIGN(std::string audio, backend_client::fetch_recording_audio(command_http_client(app), endpoint, id));

  if (target.has_parent_path()) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected("couldn't create download folder: " + error.message());
  }
  // The file name passed here matters only if the target turns out to be taken; it is the base for
  // the next free name.
  auto written = write_new_download(target, shell::download_file_name(filename, true), audio);
  if (!written) return std::unexpected("couldn't save audio: " + written.error());
  return written->string();
}

support::Result<void> delete_recording(const shell::AppHandle& app, std::string_view id) {
  TRY_ASSIGN(auto endpoint, command_endpoint(app));
  return backend_client::delete_recording(command_http_client(app), endpoint, id);
}

}  // namespace hesk::account
