#include "support/base/catch_all.h"

namespace support {

void report_caught_exception(std::source_location where) noexcept {
  try {
    (void)panic_info_from_current_exception(where);
  } catch (...) {
    // Reporting itself ran out of memory; the callback still returns its fallback.
  }
}

}  // namespace support
