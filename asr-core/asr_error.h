#pragma once
// The on-device speech path's error. Its kind numbers are what the GPU worker's failure reply
// carries across the process boundary, so they are fixed and never reused. Inside the desktop
// program the error is turned into its display() sentence at once.

#include <cstdint>
#include <optional>
#include <string>

#include "support/base/error_value.h"

namespace asr_core {

enum class AsrErrorKind : std::uint8_t {
  EmptyAudio = 0,
  BadWav = 1,
  ModelLoad = 2,
  Inference = 3,
  NoTranscript = 4,
};

// The number of kinds; a wire index at or above it names no kind.
inline constexpr std::uint32_t kAsrErrorKindCount = 5;

class AsrError : public support::ErrorValue<AsrError, AsrErrorKind> {
 public:
  static AsrError empty_audio() { return AsrError(AsrErrorKind::EmptyAudio, {}); }
  static AsrError bad_wav(std::string detail) { return AsrError(AsrErrorKind::BadWav, std::move(detail)); }
  static AsrError model_load(std::string detail) { return AsrError(AsrErrorKind::ModelLoad, std::move(detail)); }
  static AsrError inference(std::string detail) { return AsrError(AsrErrorKind::Inference, std::move(detail)); }
  static AsrError no_transcript() { return AsrError(AsrErrorKind::NoTranscript, {}); }

  // Rebuilds an error from its wire index and text (the text is ignored for the kinds without
  // one). None for an index that names no kind: a decoder must reject it, not guess.
  static std::optional<AsrError> from_index(std::uint32_t index, std::string detail);

  // Whether this kind carries a text (and so whether the wire carries one after the index).
  static bool kind_has_detail(AsrErrorKind kind);

  // The payload text of BadWav, ModelLoad and Inference; empty for the others.
  const std::string& detail() const { return detail_; }

  // The sentence the user sees, e.g. "invalid WAV audio: no data chunk found".
  std::string display() const;
  // The kind's name, with the quoted payload in parentheses where there is one.
  std::string debug() const;

  bool operator==(const AsrError& other) const { return kind() == other.kind() && detail_ == other.detail_; }

 private:
  AsrError(AsrErrorKind kind, std::string detail) : ErrorValue(kind), detail_(std::move(detail)) {}

  std::string detail_;
};

}  // namespace asr_core
