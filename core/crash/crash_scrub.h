#pragma once
// The before-send hook of crash reports: who the user is leaves the texts a person wrote
// (the message, exception values, breadcrumb messages). Types, modules, stack frames,
// categories, data and tags go out unchanged.

#include "core/crash/crash_event.h"
#include "core/scrub/privacy_scrub.h"

namespace hesk::core {

// Never discards the event.
CrashEvent scrub_crash_event(CrashEvent event, const ScrubSources& sources);

}  // namespace hesk::core
