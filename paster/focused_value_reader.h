#pragma once
// The read of the focused field that the paste confirmation polls. The accessibility worker is
// the reader; the caller names the time limit, so the wait for a slow target application is
// bounded by the paste's own rule whoever built the paster.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hesk::paster {

class FocusedValueReader {
 public:
  virtual ~FocusedValueReader() = default;
  // The focused field's text within `limit`; nothing when it cannot be read in time. `fast`:
  // the focused element only. `expected_pid`: read only an element of that process.
  virtual std::optional<std::string> uia_read_focused(bool fast, std::optional<std::uint32_t> expected_pid,
                                                      std::chrono::milliseconds limit) = 0;
};

}  // namespace hesk::paster
