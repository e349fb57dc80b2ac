#include "core/lines/stream_lines.h"

#include <fmt/format.h>

#include "support/base/utf8.h"

namespace hesk::core {

std::string StreamLineError::message() const {
  return fmt::format("stream line is not valid UTF-8: invalid sequence at byte {} of {}", valid_up_to,
                     line_bytes.size());
}

std::expected<std::vector<std::string>, StreamLineError> split_stream_lines(std::string& buffer,
                                                                            std::string_view chunk) {
  // Search from the start: after a faulty line the buffer may still hold complete lines.
  buffer.append(chunk);

  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t feed = buffer.find('\n');
  while (feed != std::string::npos) {
    std::string_view line(buffer.data() + start, feed - start);
    std::size_t valid = support::valid_utf8_prefix(line);
    if (valid != line.size()) {
      StreamLineError error{std::string(line), valid};
      buffer.erase(0, feed + 1);
      return std::unexpected(std::move(error));
    }
    lines.emplace_back(line);
    start = feed + 1;
    feed = buffer.find('\n', start);
  }
  buffer.erase(0, start);
  return lines;
}

}  // namespace hesk::core
