// The assistant's reply stream. The first byte picks where the body is cut into network pieces
// and a small line limit; the outcomes must not depend on the cut (with the real limit or the
// small one), only UI events the front end knows come out, and nothing follows a terminal outcome.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/assistant/kelo_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<hesk::assistant::KeloEventOutcome> read_assistant_stream(
    std::string_view body, std::size_t piece, std::size_t max_line = hesk::backend_client::kMaxSseLineBytes) {
  hesk::assistant::KeloEventReader reader(max_line);
  std::vector<hesk::assistant::KeloEventOutcome> all;
  tolvane_fuzz::feed_in_pieces(body, piece, [&](std::string_view next) {
    for (auto& outcome : reader.feed(next)) all.push_back(std::move(outcome));
    return true;
  });
  return all;
}

bool known(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"kelo-meta", "kelo-status", "kelo-thinking",
                                                             "kelo-tool", "kelo-done",   "kelo-error"};
  for (const auto known_name : kNames) {
    if (name == known_name) return true;
  }
  return false;
}

}  // namespace

FUZZ_ENTRY(assistant_stream)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = tolvane_fuzz::as_text(data + 1, size - 1);
  const auto whole = read_assistant_stream(body, body.size() + 1);
  const auto pieces = read_assistant_stream(body, 1 + data[0] % 16);
  FUZZ_CHECK(whole == pieces);
  const std::size_t small_limit = 1 + data[0] % 128;
  FUZZ_CHECK(read_assistant_stream(body, body.size() + 1, small_limit) ==
             read_assistant_stream(body, 1 + data[0] % 16, small_limit));
  for (std::size_t i = 0; i < whole.size(); ++i) {
    FUZZ_CHECK(whole[i].events.size() <= 1);
    for (const auto& event : whole[i].events) FUZZ_CHECK(known(event.name));
    if (whole[i].terminal) FUZZ_CHECK(i + 1 == whole.size());
  }
  return 0;
}
