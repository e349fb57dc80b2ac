#pragma once
// The system clipboard as a set of formats, each holding bytes. Opening takes the clipboard for
// the calling thread; every other call needs it open. Formats are numeric ids (13 is UTF-16LE
// text ending in one NUL unit); an implementation whose system names formats (MIME targets on
// X11) keeps its own stable mapping of names to ids.
//
// Data always travels as bytes: an implementation whose system hands out other kinds of handles
// converts them to bytes, or leaves the format out of formats() when it cannot.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/base/result.h"

namespace hesk::platform {

inline constexpr std::uint32_t kClipboardUnicodeText = 13;

// Why setting a format failed; `detail` is the system's error text.
struct ClipboardSetError {
  enum class Kind {
    Allocate,  // no memory block for the data
    Lock,      // the block could not be written
    Set,       // the system refused the format or the data
  };
  Kind kind = Kind::Set;
  std::string detail;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Fails (with the system's error text) while another program holds the clipboard.
  virtual support::Result<void> open() = 0;
  virtual void close() = 0;
  // Removes every format and makes this program the owner.
  virtual support::Result<void> empty() = 0;
  // The formats present, in the system's enumeration order.
  virtual std::vector<std::uint32_t> formats() = 0;
  // The data of one format: nothing when it cannot be read at all, possibly empty bytes.
  virtual std::optional<std::vector<std::uint8_t>> get(std::uint32_t format) = 0;
  virtual std::optional<ClipboardSetError> set(std::uint32_t format, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace hesk::platform
