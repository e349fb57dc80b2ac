#pragma once
// The envelope the collector accepts: a header line, an item header line and the event itself,
// each compact JSON ended by a line feed.

#include <string>

#include "core/crash/crash_event.h"
#include "support/time/clock.h"

namespace hesk::core {

inline constexpr const char* kEnvelopeContentType = "application/x-sentry-envelope";

std::string encode_envelope(const CrashEvent& event, support::WallTime sent_at);

}  // namespace hesk::core
