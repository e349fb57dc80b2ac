#pragma once
// Whether the speakers' output was turned down for a dictation, so it can be turned back up.
// Nothing on this platform can turn them down: the guard stays as start-up registers it.

#include <optional>

namespace hesk::speaker_suppression {

struct SpeakerSuppressionGuard {
  bool released = false;
  // Whether suppression was on when it was engaged; none: never engaged.
  std::optional<bool> saved_suppressed;
};

}  // namespace hesk::speaker_suppression
