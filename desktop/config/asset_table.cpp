/*
 * Finds assets by key in a table of Brotli-compressed entries, decompresses them on each request,
 * and picks the asset that answers a page path. A page request runs from serve_page through get
 * and find to brotli_decompress, and the first candidate key that yields a body wins. Nothing
 * decoded is cached, so each answer owns its bytes. The digest helper stands apart and touches no
 * table.
 */
#include "desktop/config/asset_table.h"

#include "desktop/config/log_targets.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support/log/log.h"

namespace hesk::config {
namespace {

constexpr std::string_view kEntryPage = "/index.html";

}  // namespace

// Scans in table order, so the first of two equal keys wins. The pointer refers into the table's
// own entries.
const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const AssetEntry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  auto body = brotli_decompress(e->compressed, e->size);
  // The table is generated and checked at build time; a stream that fails here is a broken build.
  if (!body) {
    support::log::error(kConfigLog, fmt::format("[assets] {}: {}", key, body.error()));
    return std::nullopt;
  }
  return std::move(*body);
}

support::Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  // In: the room in the buffer; out: the bytes written. A stream longer than expected fails to
  // decode, while a shorter one succeeds and is caught by the size comparison below.
  std::size_t decoded = expected_size;
  auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("brotli stream is corrupt"));
  if (decoded != expected_size) {
    return std::unexpected(fmt::format("brotli stream gave {} bytes, expected {}", decoded, expected_size));
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  if (key.ends_with(".js") || key.ends_with(".mjs")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  // Named here because the entry page's own charset tag comes after its inline theme script.
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".json")) return "application/json";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

// A path of "settings" becomes "/settings", then tries "/settings.html", "/settings/index.html"
// and "/index.html". An entry that fails to decompress counts as missing too, so the search moves
// on.
std::optional<PageAsset> serve_page(const AssetTable& table, std::string_view path) {
  std::string key;
  if (path.empty() || path == "/") {
    key = std::string(kEntryPage);
  } else {
    key = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  }

  PageAsset page;
  std::vector<std::string> candidates{key, key + ".html", key + "/index.html", std::string(kEntryPage)};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    if (i > 0) {
      support::log::debug(kConfigLog, [&] {
        return fmt::format("[assets] {} not found, trying {}", page.fallbacks.back(), candidate);
      });
    }
    if (auto body = table.get(candidate)) {
      page.key = candidate;
      page.body = std::move(*body);
      page.content_type = content_type_for(candidate);
      return page;
    }
    page.fallbacks.push_back(candidate);
  }
  return std::nullopt;
}

std::string csp_source_digest(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // Base64 turns the 32 digest bytes into 4 * 11 = 44 characters; the extra byte holds the
  // terminating NUL that EVP_EncodeBlock writes but does not count.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

}  // namespace hesk::config
