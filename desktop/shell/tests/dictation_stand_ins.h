#pragma once
// Stand-ins the dictation tests of the shell share: the polish service's closing event, and a
// focused field whose value cannot be read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "paster/focused_value_reader.h"

namespace hesk::shell::testing {

// The stream's "done" event for recording "r1".
inline std::string done_event(const std::string& polished, const std::string& transcript) {
  return "event: done\ndata: {\"recording_id\":\"r1\",\"transcript\":\"" + transcript + "\",\"polished\":\"" +
         polished + "\",\"model_used\":\"m\"}\n\n";
}

class UnreadableField final : public paster::FocusedValueReader {
 public:
  std::optional<std::string> uia_read_focused(bool, std::optional<std::uint32_t>, std::chrono::milliseconds) override {
    return std::nullopt;
  }
};

}  // namespace hesk::shell::testing
