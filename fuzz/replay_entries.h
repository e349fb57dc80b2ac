#pragma once
// The entries of the replay executable: each fuzz target's LLVMFuzzerTestOneInput under its name
// (the table is written by fuzz/CMakeLists.txt).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane_fuzz {

struct ReplayEntry {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

std::span<const ReplayEntry> replay_entries();

}  // namespace tolvane_fuzz
