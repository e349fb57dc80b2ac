/*
 * Multiplies the page count by the page size, both asked of sysconf, which returns -1 for a value
 * it cannot determine.
 */
#include "desktop/stt/detail/total_memory.h"

#include <unistd.h>

namespace hesk::stt::detail {

std::uint64_t total_physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace hesk::stt::detail
