#pragma once
// Cutting a streamed response into complete lines as its chunks arrive.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::core {

// A complete line that is not valid UTF-8.
struct StreamLineError {
  std::string line_bytes;       // the faulty line, without its line feed
  std::size_t valid_up_to = 0;  // bytes of it that decode before the first bad sequence

  // "stream line is not valid UTF-8: invalid sequence at byte 3 of 7"
  std::string message() const;
};

// Appends `chunk` to `buffer` (kept by the caller for one stream) and takes every line ended by
// a line feed out of it. The line feed is dropped; a carriage return before it stays. An
// unfinished last line waits in the buffer. On a line that is not UTF-8 the call fails: lines
// taken before it in this call are lost, the faulty line is gone and later bytes stay buffered.
std::expected<std::vector<std::string>, StreamLineError> split_stream_lines(std::string& buffer,
                                                                            std::string_view chunk);

}  // namespace hesk::core
