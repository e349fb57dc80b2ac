#pragma once
// The result of one on-device decode, as the in-process engine thread and the GPU worker answer
// it. Field order is the worker protocol's order.

#include <cstdint>
#include <string>

namespace asr_core {

struct LocalAsrOutput {
  std::string transcript;
  std::string model;
  std::string language;
  std::uint64_t total_ms = 0;
  std::uint64_t load_ms = 0;
  std::uint64_t inference_ms = 0;
  std::uint64_t queue_wait_ms = 0;

  bool operator==(const LocalAsrOutput&) const = default;
};

// `LocalAsrOutput { transcript: "…", model: "…", language: "…", total_ms: 1, … }`, the texts
// quoted and escaped.
std::string debug(const LocalAsrOutput& output);

}  // namespace asr_core
