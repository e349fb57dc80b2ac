// The diagnostics queue file as a crashed or older run may have left it. The first byte picks
// the batch size, the rest is the file. A batch holds only readable, non-blank lines; removing it
// removes exactly those lines, and the next read goes on with the lines that followed them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/reporter/diagnostics_queue.h"
#include "fuzz/fuzz_support.h"
#include "support/base/text.h"

namespace {

std::vector<std::string> all_lines(const hesk::core::DiagnosticsQueue& queue) {
  auto batch = queue.read_batch(SIZE_MAX);
  FUZZ_CHECK(batch.has_value() && batch->has_value());
  return (*batch)->lines;
}

}  // namespace

FUZZ_ENTRY(diagnostics_queue)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFolder folder;
  if (size == 0) return 0;
  const std::size_t max_lines = 1 + data[0] % 8;
  const std::string_view content = tolvane_fuzz::as_text(data + 1, size - 1);
  const auto file = folder.path() / "queue.ndjson";
  tolvane_fuzz::write_file(file, content);
  hesk::core::DiagnosticsQueue queue(file);
  const std::vector<std::string> before = all_lines(queue);
  auto batch = queue.read_batch(max_lines);
  FUZZ_CHECK(batch.has_value() && batch->has_value());
  const auto& lines = (*batch)->lines;
  FUZZ_CHECK(lines.size() <= max_lines);
  FUZZ_CHECK((*batch)->events.size() <= lines.size());
  FUZZ_CHECK(lines.size() <= before.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i] == before[i]);
    FUZZ_CHECK(support::is_valid_utf8(lines[i]));
    FUZZ_CHECK(!support::trim(lines[i]).empty());
  }
  const auto removed = queue.remove_batch(lines);
  FUZZ_CHECK(removed.has_value());
  FUZZ_CHECK(*removed == lines.size());
  const std::vector<std::string> after = all_lines(queue);
  FUZZ_CHECK(after ==
             std::vector<std::string>(before.begin() + static_cast<std::ptrdiff_t>(lines.size()), before.end()));
  return 0;
}
