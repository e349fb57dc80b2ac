// A streamed chat reply read as it arrives. The first byte sets the size of the pieces the rest
// is fed in; however the body is split, the reader must see the same events as when it arrives
// whole, and the text it hands on piece by piece must add up to its answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/intelligence/detail/llm_stream_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Outcome {
  std::string answer;
  std::string pieces;
  bool saw_done = false;
  bool failed = false;
};

Outcome read(std::string_view body, std::size_t piece_size) {
  Outcome outcome;
  hesk::meeting::detail::LlmStreamReader reader([&](const std::string& piece) { outcome.pieces += piece; });
  bool going = true;
  while (going && !body.empty()) {
    const std::size_t n = std::min(piece_size, body.size());
    going = reader.feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  if (going) reader.finish();
  outcome.answer = reader.answer();
  outcome.saw_done = reader.saw_done();
  outcome.failed = reader.read_error().has_value();
  return outcome;
}

}  // namespace

FUZZ_ENTRY(llm_stream)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = data[0] == 0 ? 1 : data[0];
  const std::string_view body = tolvane_fuzz::as_text(data + 1, size - 1);
  const Outcome split = read(body, piece_size);
  const Outcome whole = read(body, body.size() + 1);
  FUZZ_CHECK(split.answer == whole.answer);
  FUZZ_CHECK(split.saw_done == whole.saw_done);
  FUZZ_CHECK(split.failed == whole.failed);
  FUZZ_CHECK(split.pieces == split.answer);
  return 0;
}
