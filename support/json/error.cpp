/*
 * Renders an error as one sentence; a line number wins over the path when both exist.
 */
#include "support/json/error.h"

#include <fmt/format.h>

namespace support::json {

std::string Error::text() const {
  if (line != 0) return fmt::format("{} at line {} column {}", message, line, column);
  if (!path.empty()) return fmt::format("{} at `{}`", message, path);
  return message;
}

}  // namespace support::json
