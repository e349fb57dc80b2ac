#pragma once

#include <cstdint>

namespace hesk::stt::detail {

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t total_physical_memory_bytes();

}  // namespace hesk::stt::detail
