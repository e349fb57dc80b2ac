#pragma once
// The front end carried inside the program: a fixed table from asset key ("/index.html",
// "/assets/index-<hash>.js") to Brotli-compressed bytes, and the rule by which a page request
// finds its asset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"

namespace hesk::config {

struct AssetEntry {
  std::string_view key;                      // absolute, forward slashes
  std::span<const std::uint8_t> compressed;  // Brotli stream
  std::size_t size = 0;                      // bytes once decompressed
};

// A read-only view of data that lives for the whole process; copying it copies two spans.
struct AssetTable {
  std::span<const AssetEntry> entries;
  // Content-security digests of the shell's injected scripts ("'sha256-<base64>'"). They would
  // take effect only under a content-security policy, and the program sets none.
  std::span<const std::string_view> csp_digests;

  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes of a key, or nothing when the key is not in the table.
  std::optional<std::string> get(std::string_view key) const;
};

// Decodes one Brotli stream that must yield exactly `expected_size` bytes.
support::Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t expected_size);

// The content type by the key's extension.
std::string_view content_type_for(std::string_view key);

struct PageAsset {
  std::string key;   // the key that answered
  std::string body;  // decompressed
  std::string_view content_type;
  std::vector<std::string> fallbacks;  // keys tried and missing before the answer
};

// Serves a page request: `path` is the URL path without query and fragment. Tries the key, then
// the path with ".html", then with "/index.html", then "/index.html". Nothing when even the entry
// page is missing (an empty table).
std::optional<PageAsset> serve_page(const AssetTable& table, std::string_view path);

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string csp_source_digest(std::string_view script);

}  // namespace hesk::config
