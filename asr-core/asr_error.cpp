/*
 * Rebuilds local speech errors from their wire form and words them for users and for diagnostics.
 * kind_has_detail() decides which kinds carry a text, and from_index() relies on it. A new kind
 * needs a case in each switch here and a higher kAsrErrorKindCount.
 */
#include "asr-core/asr_error.h"

#include <fmt/format.h>

#include "support/base/text.h"

namespace asr_core {

bool AsrError::kind_has_detail(AsrErrorKind kind) {
  switch (kind) {
    case AsrErrorKind::BadWav:
    case AsrErrorKind::ModelLoad:
    case AsrErrorKind::Inference: return true;
    case AsrErrorKind::EmptyAudio:
    case AsrErrorKind::NoTranscript: return false;
  }
  return false;
}

std::optional<AsrError> AsrError::from_index(std::uint32_t index, std::string detail) {
  // Must come before the cast: the enum is eight bits wide, so 256 would narrow to 0 and pass as
  // EmptyAudio.
  if (index >= kAsrErrorKindCount) return std::nullopt;
  auto kind = static_cast<AsrErrorKind>(index);
  // operator== compares the text too, so a stray one would make the result differ from
  // empty_audio().
  if (!kind_has_detail(kind)) detail.clear();
  return AsrError(kind, std::move(detail));
}

std::string AsrError::display() const {
  switch (kind()) {
    case AsrErrorKind::EmptyAudio: return "recording audio is empty";
    case AsrErrorKind::BadWav: return fmt::format("invalid WAV audio: {}", detail_);
    case AsrErrorKind::ModelLoad: return fmt::format("failed to load local speech model: {}", detail_);
    case AsrErrorKind::Inference: return fmt::format("local speech inference failed: {}", detail_);
    case AsrErrorKind::NoTranscript: return "local speech returned no usable transcript";
  }
  return "local speech failed";
}

std::string AsrError::debug() const {
  switch (kind()) {
    case AsrErrorKind::EmptyAudio: return "EmptyAudio";
    case AsrErrorKind::BadWav: return fmt::format("BadWav({})", support::debug_quote(detail_));
    case AsrErrorKind::ModelLoad: return fmt::format("ModelLoad({})", support::debug_quote(detail_));
    case AsrErrorKind::Inference: return fmt::format("Inference({})", support::debug_quote(detail_));
    case AsrErrorKind::NoTranscript: return "NoTranscript";
  }
  return "AsrError";
}

}  // namespace asr_core
