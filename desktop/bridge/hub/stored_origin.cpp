/*
 * Reads and writes the small JSON record that lets the windows come back at the same address.
 * Loading does not fail: whatever cannot be used is replaced by a new host name or by port 0, and
 * the caller learns through `fresh` that the name has to be saved.
 */
#include "desktop/bridge/hub/stored_origin.h"

#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "desktop/config/bridge_contract.h"
#include "support/fs/atomic_write.h"
#include "support/json/value.h"

namespace hesk::bridge {
namespace {

// The file holds two short fields; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 4096;

}  // namespace

StoredOrigin load_origin(const std::filesystem::path& file, bool* fresh) {
  StoredOrigin origin;
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) {
    // One byte more than the limit is read, so a file of 4096 bytes passes and a larger one shows
    // itself as 4097 and is not parsed.
    text.resize(kMaxFileBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  std::optional<support::json::Value> parsed;
  if (text.size() <= kMaxFileBytes) {
    if (auto read = support::json::Value::parse(text)) parsed = std::move(*read);
  }
  const support::json::Value* host = parsed && parsed->is_object() ? std::as_const(*parsed).find("host") : nullptr;
  if (host && host->is_string() && config::bridge::valid_host_name(*host->get_string())) {
    origin.host_name = *host->get_string();
    const support::json::Value* port = std::as_const(*parsed).find("port");
    // A port of 0 or 70000 is dropped while the host name is kept; the caller then sees port 0 and
    // `fresh` false.
    if (port && port->as_u64() && *port->as_u64() > 0 && *port->as_u64() <= 65535) {
      origin.port = static_cast<std::uint16_t>(*port->as_u64());
    }
    if (fresh) *fresh = false;
    return origin;
  }
  origin.host_name = config::bridge::new_host_name();
  if (fresh) *fresh = true;
  return origin;
}

support::Result<void> save_origin(const std::filesystem::path& file, const StoredOrigin& origin) {
  support::json::Value record = support::json::Object{};
  record["host"] = origin.host_name;
  record["port"] = static_cast<std::uint64_t>(origin.port);
  // The atomic write keeps a later start from finding half a record.
  if (auto written = support::write_file_atomic(file, record.dump() + "\n"); !written) {
    return std::unexpected(fmt::format("could not write {}: {}", file.native(), written.error().message()));
  }
  return {};
}

}  // namespace hesk::bridge
