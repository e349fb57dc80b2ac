#pragma once

#include <cstddef>

namespace support::json {

// How text is laid out: compact has no white space at all; pretty indents by two spaces, puts one
// member or element per line and ends without a line break.
enum class Style { compact, pretty };

// Order of object members on write: as declared (or inserted, for values), or sorted by key bytes.
enum class Order { declared, sorted };

// A key given twice in one object: readers working on text reject it; readers that go through a
// parsed document keep the later value.
enum class Duplicates { reject, keep_last };

// Deepest nesting of arrays and objects a reader accepts. Readers recurse, so a cap keeps hostile
// input from exhausting the stack; real documents of this program stay far below it.
inline constexpr std::size_t kMaxDepth = 128;

}  // namespace support::json
