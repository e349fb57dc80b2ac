// The language model's replies as the meeting code reads them: minutes and verifier replies
// (the JSON object cut out of prose, then the items kept against the transcript), a chat
// completion body, and one streamed event's payload. A NUL byte, if any, ends the reply; what
// follows is the transcript the items are checked against.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/meeting/intelligence/intelligence_reply.h"
#include "desktop/meeting/model/llm_wire.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(llm_replies)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tolvane_fuzz::as_text(data, size);
  const std::size_t cut = input.find('\0');
  const std::string_view reply = input.substr(0, cut);
  std::optional<std::string_view> transcript;
  if (cut != std::string_view::npos) transcript = input.substr(cut + 1);

  if (const auto object = hesk::meeting::extract_json_object(reply)) {
    FUZZ_CHECK(object->size() >= 2 && object->front() == '{' && object->back() == '}');
  }
  const auto with_transcript = hesk::meeting::parse_meeting_intelligence(reply, transcript);
  const auto without = hesk::meeting::parse_meeting_intelligence(reply, std::nullopt);
  // The transcript only filters items: it never makes a reply readable or unreadable.
  FUZZ_CHECK(with_transcript.has_value() == without.has_value());
  if (with_transcript) {
    FUZZ_CHECK(with_transcript->action_items.size() <= without->action_items.size());
    FUZZ_CHECK(with_transcript->decisions.size() <= without->decisions.size());
  }
  (void)hesk::meeting::read_cleanup_chat_response(input);
  (void)hesk::meeting::read_chat_stream_chunk(input);
  return 0;
}
