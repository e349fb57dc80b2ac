// The whisper tool's pid record, which decides at start-up which process is ended. A record
// read from a text names a positive pid, and the text is that record as the program writes it
// but for leading zeros: written again, it reads to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/meeting/engine/processing/whisper_pid_record.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(whisper_pid_record)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  const auto record = hesk::meeting::parse_whisper_pid_record(text);
  if (!record) return 0;
  FUZZ_CHECK(record->pid > 0);
  FUZZ_CHECK(text.ends_with('\n'));
  FUZZ_CHECK(text.find('\n') == text.size() - 1);
  const std::string written = std::to_string(record->pid) + " " + std::to_string(record->start_ticks) + "\n";
  FUZZ_CHECK(written.size() <= text.size());
  const auto again = hesk::meeting::parse_whisper_pid_record(written);
  FUZZ_CHECK(again.has_value() && *again == *record);
  return 0;
}
