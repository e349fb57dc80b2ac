// The source-activity map that the microphone echo suppression reads from a meeting's folder, and
// the suppression itself over it: any map, overlapping, unsorted or with rows that end before
// they start, only decides which microphone segments go. System segments all stay, in order.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/processing/mic_echo_suppression.h"
#include "fuzz/fuzz_support.h"

namespace hm = hesk::meeting;

namespace {

std::vector<hm::MeetingTranscriptSegment> meeting() {
  return {
      {"system", "speaker_1", "Speaker 1", 0, 4'000, "the plan for the launch is ready"},
      {"mic", "you", "You", 600, 4'400, "the plan for the launch is ready"},
      {"mic", "you", "You", 5'000, 9'000, "I will send the notes after lunch"},
      {"system", "speaker_1", "Speaker 1", 9'500, 12'000, "thanks that works"},
      {"mic", "you", "You", 9'800, 12'400, "thanks that works for me"},
  };
}

}  // namespace

FUZZ_ENTRY(source_activity)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  (void)hm::read_source_activity_map(text, "fuzz");
  file.set(text);
  const std::vector<hm::MeetingTranscriptSegment> all = meeting();
  const auto kept = hm::suppress_mic_echo_segments(all, file.path());
  std::vector<hm::MeetingTranscriptSegment> systems;
  std::size_t next = 0;
  for (const auto& segment : kept) {
    // What is kept comes in input order and unchanged.
    while (next < all.size() && !(all[next] == segment)) ++next;
    FUZZ_CHECK(next < all.size());
    ++next;
    if (!hm::is_mic_segment(segment)) systems.push_back(segment);
  }
  FUZZ_CHECK(systems.size() == 2);
  return 0;
}
