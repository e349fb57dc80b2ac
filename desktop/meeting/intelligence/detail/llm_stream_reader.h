#pragma once
// Reads a streamed chat reply as it arrives: the body is cut into lines (a line may arrive in
// many pieces, split anywhere, inside a character too), "data:" lines are read as events and
// everything else is skipped. Text pieces go to the caller as soon as their line is complete.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/meeting/intelligence/llm_usage_counts.h"

namespace hesk::meeting::detail {

class LlmStreamReader {
 public:
  using OnText = std::function<void(const std::string& piece)>;
  explicit LlmStreamReader(OnText on_text) : on_text_(std::move(on_text)) {}

  // One piece of the body. False once reading should stop: the end marker came, or a line was
  // not UTF-8.
  bool feed(std::string_view piece);
  // The body ended: a last line without a line break is still read.
  void finish();

  const std::string& answer() const { return answer_; }
  bool saw_done() const { return saw_done_; }
  bool usage_seen() const { return usage_seen_; }
  const LlmUsageCounts& counts() const { return counts_; }
  // Why reading failed, when it did.
  const std::optional<std::string>& read_error() const { return read_error_; }

 private:
  // False when reading stops at this line.
  bool take_line();

  OnText on_text_;
  std::string line_;  // reused for every line
  std::string answer_;
  bool saw_done_ = false;
  bool usage_seen_ = false;
  bool stopped_ = false;
  LlmUsageCounts counts_;
  std::optional<std::string> read_error_;
};

}  // namespace hesk::meeting::detail
