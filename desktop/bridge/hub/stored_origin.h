#pragma once
// The windows' address kept across runs: a browser and a web view keep a page's local storage
// per origin, so the host name and the port must stay what they were for the pages to find
// what they stored. The host name is drawn once per installation; the port is the last run's.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/base/result.h"

namespace hesk::bridge {

inline constexpr std::string_view kStoredOriginFile = "bridge_origin.json";

struct StoredOrigin {
  std::string host_name;   // always a valid one
  std::uint16_t port = 0;  // 0: none yet
};

// The stored origin; a missing or unreadable file, or one whose host name is not one of ours,
// gives a fresh host name and no port (and `fresh` says so).
StoredOrigin load_origin(const std::filesystem::path& file, bool* fresh = nullptr);

// Writes the file (0600) whole.
support::Result<void> save_origin(const std::filesystem::path& file, const StoredOrigin& origin);

}  // namespace hesk::bridge
