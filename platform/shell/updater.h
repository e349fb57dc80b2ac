#pragma once
// Signed self-update: look for a newer release, download it with progress, install it. Where
// manifests come from and how signatures are checked is the implementation's configuration.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"

namespace hesk::platform {

// The answer of a check where the build has no self-update: it is updated by installing a newer
// build, never by itself.
inline constexpr std::string_view kNoSelfUpdate =
    "This build does not update itself: install a newer build of Tolvane to update.";

struct Update {
  std::string version;          // the offered release
  std::string current_version;  // the running one
  std::optional<std::string> date;
  std::optional<std::string> notes;
  friend bool operator==(const Update&, const Update&) = default;
};

// Reports of one download, in order: one started, any number of chunks, one finished.
struct DownloadProgress {
  enum class Kind { started, chunk, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started only; none when the server gives none
  std::size_t chunk_length = 0;                 // chunk only
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// A verified download, ready to install.
struct DownloadedUpdate {
  std::string version;
  std::vector<std::uint8_t> bytes;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the running version is the newest.
  virtual support::Result<std::optional<Update>> check() = 0;
  // Progress reports come on the downloading thread; the handler may be empty.
  virtual support::Result<DownloadedUpdate> download(const Update& update, DownloadProgressHandler on_progress) = 0;
  virtual support::Result<void> install(const DownloadedUpdate& update) = 0;
};

}  // namespace hesk::platform
