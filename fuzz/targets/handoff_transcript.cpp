// The transcription hand-off's readers of a meeting's transcripts, which decide whether a folder
// already holds a finished one. A final transcript counts only as a JSON object; a transcript
// record is completed only with the status "completed" and a transcript with text in it, and
// such a record is an object, so it counts as a final transcript too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "fuzz/fuzz_support.h"
#include "support/base/text.h"
#include "support/json/value.h"

FUZZ_ENTRY(handoff_transcript)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  const bool counts = hesk::meeting::final_transcript_text_counts(text);
  const bool completed = hesk::meeting::transcript_text_is_completed(text);
  if (completed) {
    FUZZ_CHECK(counts);
    const auto value = support::json::Value::parse(text, support::json::Duplicates::keep_last);
    FUZZ_CHECK(value && value->is_object());
    FUZZ_CHECK(value->find("status")->as_string() == "completed");
    FUZZ_CHECK(!support::trim(*value->find("transcript")->as_string()).empty());
  }
  return 0;
}
