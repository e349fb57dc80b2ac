#pragma once
// The local-file asset protocol's scope: pages may load the files of the app-data folder that the
// scope names (the meetings' audio, which the player plays) and nothing else: not the settings,
// keys of the device, notes or transcripts that share the folder, and nothing outside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"

namespace hesk::config {

class LocalAssetScope {
 public:
  // `root` is the app-data folder; it need not exist yet. Each of `served` is a path relative to
  // the root whose parts are names or "*", which stands for any one name ("meetings/*/mic.wav").
  LocalAssetScope(std::filesystem::path root, std::vector<std::string> served)
      : root_(std::move(root)), served_(std::move(served)) {}

  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::string>& served() const { return served_; }

  // The real path of a file the scope allows. Refused: a relative path, any ".." component, a
  // path outside the root, one that leads out of it through a symbolic link, a file inside that no
  // served pattern names (asked for, or where a link leads), and anything that is not an existing
  // regular file. Nothing outside the root is opened.
  support::Result<std::filesystem::path> resolve(std::string_view requested) const;

 private:
  bool serves(const std::filesystem::path& relative) const;

  std::filesystem::path root_;
  std::vector<std::string> served_;
};

// The refusal text for a path outside the scope.
std::string not_in_scope_text(std::string_view requested);

}  // namespace hesk::config
