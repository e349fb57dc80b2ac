#pragma once

#include <cstddef>
#include <string>

namespace support::json {

// A failed parse or decode. `message` is the sentence without position ("missing field `text`");
// `line` and `column` (1-based, 0 when the input was not text) point at the fault; `path` names the
// member concerned ("terms[3].weight"), empty at the top level.
struct Error {
  std::string message;
  std::string path;
  std::size_t line = 0;
  std::size_t column = 0;

  // The sentence callers show: "missing field `text` at line 1 column 12" for text input; for a
  // decode from a parsed value, which has no position, the path instead ("... at `terms[3]`").
  std::string text() const;
};

using ParseError = Error;
using DecodeError = Error;

}  // namespace support::json
