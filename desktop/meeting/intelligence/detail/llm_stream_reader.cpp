/*
 * Collects body bytes in line_ until a line feed and passes each whole line to take_line(), which
 * updates the answer, the usage counts and the end flags. finish() does the same for a last line
 * left open. Once stopped_ is set, later calls read nothing more.
 */
#include "desktop/meeting/intelligence/detail/llm_stream_reader.h"

#include "support/base/text.h"
#include "support/base/utf8.h"

namespace hesk::meeting::detail {

namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

}  // namespace

bool LlmStreamReader::feed(std::string_view piece) {
  while (!stopped_ && !piece.empty()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      line_.append(piece);
      return true;
    }
    line_.append(piece.substr(0, end + 1));
    piece.remove_prefix(end + 1);
    stopped_ = !take_line();
    line_.clear();
  }
  return !stopped_;
}

void LlmStreamReader::finish() {
  if (stopped_ || line_.empty()) return;
  stopped_ = !take_line();
  line_.clear();
}

bool LlmStreamReader::take_line() {
  // Checked on the whole line, since a single piece may end inside a character.
  if (!support::is_valid_utf8(line_)) {
    read_error_ = "stream did not contain valid UTF-8";
    return false;
  }
  std::string_view line = support::trim(line_);
  if (!line.starts_with(kDataPrefix)) return true;
  std::string_view payload = support::trim(line.substr(kDataPrefix.size()));
  if (payload.empty()) return true;
  if (payload == kDoneMarker) {
    saw_done_ = true;
    return false;
  }
  auto chunk = read_chat_stream_chunk(payload);
  // A broken event is skipped: the answer may still complete.
  if (!chunk) return true;
  // Read apart from the choices, so an event with usage and no choices still counts; a later usage
  // replaces an earlier one.
  if (chunk->usage) {
    usage_seen_ = true;
    counts_ = llm_usage_counts(*chunk->usage);
  }
  if (!chunk->choices.empty()) {
    const std::optional<std::string>& content = chunk->choices.front().delta.content;
    if (content && !content->empty()) {
      answer_.append(*content);
      on_text_(*content);
    }
  }
  return true;
}

}  // namespace hesk::meeting::detail
