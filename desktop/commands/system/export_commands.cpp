#include "desktop/commands/system/export_commands.h"

#include "desktop/commands/log_targets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/url_paths.h"
#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/library/contained_path.h"
#include "desktop/meeting/engine/library/library_folders.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/xdg/downloads.h"
#include "desktop/shell/xdg/external_open.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using support::json::Object;
using support::json::Value;

std::string os_error(int number) {
  return fmt::format("{} (os error {})", std::generic_category().message(number), number);
}
std::string path_text(const fs::path& path) { return support::from_utf8_lossy(path.native()); }

// An open file descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

support::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Creates a new file of `mode` under a free name in `folder`, never opening one that exists: a
// file that appears after the name was chosen moves the choice on to the next free name. Fails
// once even the unchecked last-resort name is taken.
support::Result<fs::path> create_new_file(const fs::path& folder, const std::string& name, Fd& out,
                                          mode_t mode = 0644) {
  fs::path previous;
  for (;;) {
    fs::path candidate = shell::free_download_path(folder, name);
    out.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out.fd >= 0) return candidate;
    int error = errno;
    // The same candidate twice means no free name is left to move on to.
    if (error != EEXIST || candidate == previous) return std::unexpected(os_error(error));
    previous = candidate;
  }
}

support::Result<Value> export_history(const CommandServices& services, const CommandContext& call) {
  TRY_ASSIGN(fs::path folder, shell::download_folder(*services.folders, services.env));
  std::string name = shell::download_file_name(call.args.string("filename"), false);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("couldn't create export folder: " + os_error(error.value()));
  Fd file;
  auto path = create_new_file(folder, name, file);
  if (!path) return std::unexpected("couldn't save export: " + path.error());
  if (auto wrote = write_all(file.fd, call.args.string("content")); !wrote) {
    return std::unexpected("couldn't save export: " + wrote.error());
  }
  return Value(path_text(*path));
}

// The source resolved with every link and ".." followed, when it is one of a meeting's audio
// files: a regular file of that name right inside a meeting's folder of the meetings folder. Any
// other file there (a transcript, the overrides) is no audio to save under a ".wav" name.
std::optional<fs::path> meeting_audio_source(const CommandServices& services, std::string_view audio_path) {
  const fs::path meetings = meeting::meetings_dir(*services.folders);
  auto source = meeting::resolve_inside_folder(meetings, std::string(audio_path));
  std::error_code error;
  if (!source || !fs::is_regular_file(*source, error)) return std::nullopt;
  const std::string name = source->filename().string();
  if (std::find(std::begin(meeting::kMeetingAudioFileNames), std::end(meeting::kMeetingAudioFileNames), name) ==
      std::end(meeting::kMeetingAudioFileNames)) {
    return std::nullopt;
  }
  const fs::path folder = source->parent_path();
  const std::optional<std::string> id = meeting::validate_meeting_id(folder.filename().string());
  const fs::path resolved_meetings = fs::canonical(meetings, error);
  if (error || !id || *id != folder.filename().string() || folder.parent_path() != resolved_meetings) {
    return std::nullopt;
  }
  return source;
}

support::Result<void> copy_into(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error(errno));
    if (got == 0) return {};
    TRY(write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))));
  }
}

support::Result<Value> download_meeting_audio(const CommandServices& services, const CommandContext& call) {
  auto source = meeting_audio_source(services, call.args.string("audioPath"));
  if (!source) return std::unexpected(std::string("meeting audio file not found on disk"));
  TRY_ASSIGN(fs::path folder, shell::download_folder(*services.folders, services.env));
  // The clean name, not a numbered one: create_new_file numbers it, again if it must.
  std::string name = shell::download_file_name(call.args.string("filename"), true);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("couldn't create download folder: " + os_error(error.value()));
  Fd from;
  from.fd = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
  if (from.fd < 0) return std::unexpected("couldn't save audio: " + os_error(errno));
  Fd to;
  // The copy is the meeting's recording: only its owner may read it, as in the app data.
  auto path = create_new_file(folder, name, to, 0600);
  if (!path) return std::unexpected("couldn't save audio: " + path.error());
  if (auto copied = copy_into(from.fd, to.fd); !copied) {
    // A copy cut short (a full disk) would play as the whole meeting.
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::unexpected("couldn't save audio: " + copied.error());
  }
  return Value(path_text(*path));
}

}  // namespace

void bind_export_commands(Dispatcher& dispatcher, const CommandServices& services) {
  // The id goes in as one encoded path segment, so an id holding "/" or ".." cannot reach
  // another route of the backend.
  dispatcher.bind("get_recording_audio_url", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    TRY_ASSIGN(auto endpoint, backend_client::current_backend_endpoint(*backend));
    Object reply;
    reply.append_unchecked("url",
                           Value(backend_client::recording_audio_url(endpoint.base_url, call.args.string("id"))));
    reply.append_unchecked("secret", Value(endpoint.secret));
    return Value(std::move(reply));
  });
  dispatcher.bind("export_history", [services](const CommandContext& call) { return export_history(services, call); });
  dispatcher.bind("download_meeting_audio",
                  [services](const CommandContext& call) { return download_meeting_audio(services, call); });
  std::shared_ptr<platform::UriOpener> opener = services.opener;
  dispatcher.bind("reveal_downloaded_file", [services](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(fs::path folder, shell::download_folder(*services.folders, services.env));
    TRY(shell::open_containing_folder(*services.opener, folder, call.args.string("path")));
    return Value();
  });
  std::shared_ptr<const core::FolderProvider> folders = services.folders;
  dispatcher.bind("reveal_saved_audio", [opener, folders](const CommandContext& call) -> support::Result<Value> {
    TRY(shell::reveal_saved_audio(*opener, *folders, call.args.string("audioId")));
    return Value();
  });
}

}  // namespace hesk::commands
