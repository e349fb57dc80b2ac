#pragma once
// The local-file asset protocol's scope: pages may load files from the app-data folder (at any
// depth) and from nowhere else. The front end plays meeting audio this way.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/base/result.h"

namespace hesk::config {

class LocalAssetScope {
 public:
  // `root` is the app-data folder; it need not exist yet.
  explicit LocalAssetScope(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // The real path of a file the scope allows. Refused: a relative path, any ".." component, a
  // path outside the root, one that leads out of it through a symbolic link, and anything that
  // is not an existing regular file. Nothing outside the root is opened.
  support::Result<std::filesystem::path> resolve(std::string_view requested) const;

 private:
  std::filesystem::path root_;
};

// The refusal text for a path outside the scope.
std::string not_in_scope_text(std::string_view requested);

}  // namespace hesk::config
