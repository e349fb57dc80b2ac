/*
 * Decides which local files may be read, in two passes over the requested path. The first works on
 * the text alone, so a path outside the scope is refused before the disk is touched. The second
 * resolves symbolic links and puts the result through the same root and pattern tests. Refusals
 * carry the scope text, while an allowed path that can't be resolved reports not found.
 */
#include "desktop/config/local_asset_scope.h"

#include <system_error>

namespace hesk::config {
namespace {

// Whole components are compared, so /data/app2 does not count as lying under /data/app.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator gives an empty last element
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool matches(const std::filesystem::path& relative, const std::filesystem::path& pattern) {
  auto p = relative.begin();
  for (const auto& part : pattern) {
    if (p == relative.end()) return false;
    if (part != "*" && *p != part) return false;
    ++p;
  }
  return p == relative.end();
}

}  // namespace

std::string not_in_scope_text(std::string_view requested) {
  return "asset protocol not configured to allow the path: " + std::string(requested);
}

bool LocalAssetScope::serves(const std::filesystem::path& relative) const {
  for (const std::string& pattern : served_) {
    if (matches(relative, std::filesystem::path(pattern))) return true;
  }
  return false;
}

support::Result<std::filesystem::path> LocalAssetScope::resolve(std::string_view requested) const {
  auto refuse = [&] { return std::unexpected(not_in_scope_text(requested)); };
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return refuse();
  std::filesystem::path path(requested);
  if (!path.is_absolute()) return refuse();
  // This has to come before lexically_normal, which would fold the dots away and hide them.
  for (const auto& part : path) {
    if (part == "..") return refuse();
  }
  std::filesystem::path lexical = path.lexically_normal();
  std::filesystem::path root = root_.lexically_normal();
  if (!starts_with_path(lexical, root) || !serves(lexical.lexically_relative(root))) return refuse();

  // Links are followed only to see where they lead; the answer must still lie inside the root.
  std::error_code ec;
  // The root is resolved too, since a root reached through a link would not be a prefix of its
  // files' real paths.
  std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected("asset not found: " + std::string(requested));
  std::filesystem::path real = std::filesystem::canonical(lexical, ec);
  if (ec) return std::unexpected("asset not found: " + std::string(requested));
  if (!starts_with_path(real, real_root) || real == real_root) return refuse();
  if (!serves(real.lexically_relative(real_root))) return refuse();
  if (!std::filesystem::is_regular_file(real, ec)) {
    return std::unexpected("asset not found: " + std::string(requested));
  }
  return real;
}

}  // namespace hesk::config
