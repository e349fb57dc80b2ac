// The backend's voice event stream (polish, repair, refine, text polish). The first byte picks
// where the body is cut into network pieces; the result must not depend on the cut, nor the
// events (but for how many precede a line that is not UTF-8), and a successful result is the
// last done event the observer was given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/backend_client/voice_stream.h"
#include "fuzz/fuzz_support.h"

namespace bc = hesk::backend_client;

namespace {

// Small enough for inputs to pass it.
constexpr std::size_t kLineLimit = 512;

struct Run {
  std::vector<bc::VoiceStreamEvent> events;
  bc::VoiceResult result;
};

Run read_voice_stream(std::string_view body, std::size_t piece) {
  Run run;
  bc::VoiceSseReader reader([&](bc::VoiceStreamEvent event) { run.events.push_back(std::move(event)); }, kLineLimit);
  tolvane_fuzz::feed_in_pieces(body, piece, [&](std::string_view next) { return reader.feed(next); });
  run.result = std::move(reader).finish();
  return run;
}

bool is_broken(const std::string& error) {
  return error.starts_with("invalid UTF-8") || error.starts_with("SSE stream line longer");
}

}  // namespace

FUZZ_ENTRY(voice_stream)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = tolvane_fuzz::as_text(data + 1, size - 1);
  const Run whole = read_voice_stream(body, body.size() + 1);
  const Run pieces = read_voice_stream(body, 1 + data[0] % 16);
  // A stream broken in both ways (bytes that are not UTF-8 in a line too long) is refused for
  // whichever the reader meets first, and where the pieces end decides that.
  const bool broken_both =
      !whole.result && !pieces.result && is_broken(whole.result.error()) && is_broken(pieces.result.error());
  FUZZ_CHECK(whole.result == pieces.result || broken_both);
  if (broken_both) return 0;
  if (whole.result || !whole.result.error().starts_with("invalid UTF-8")) {
    FUZZ_CHECK(whole.events == pieces.events);
  } else {
    // A piece is checked whole before its lines are read, so the lines of the piece that held
    // the bad bytes are not read either: the cut decides only how many events came first.
    const std::size_t n = std::min(whole.events.size(), pieces.events.size());
    const auto& longer = whole.events.size() > pieces.events.size() ? whole.events : pieces.events;
    const auto& shorter = whole.events.size() > pieces.events.size() ? pieces.events : whole.events;
    FUZZ_CHECK(std::equal(shorter.begin(), shorter.begin() + static_cast<std::ptrdiff_t>(n), longer.begin()));
  }
  if (whole.result) {
    const bc::VoiceDone* last = nullptr;
    for (const auto& event : whole.events) {
      if (const auto* done = std::get_if<bc::VoiceDone>(&event)) last = done;
    }
    FUZZ_CHECK(last != nullptr && *last == *whole.result);
  }
  return 0;
}
