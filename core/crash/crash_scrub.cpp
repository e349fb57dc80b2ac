#include "core/crash/crash_scrub.h"

namespace hesk::core {

CrashEvent scrub_crash_event(CrashEvent event, const ScrubSources& sources) {
  if (event.message) scrub_text(*event.message, sources);
  for (CrashException& exception : event.exceptions) {
    if (exception.value) scrub_text(*exception.value, sources);
  }
  for (Breadcrumb& crumb : event.breadcrumbs) {
    if (crumb.message) scrub_text(*crumb.message, sources);
  }
  return event;
}

}  // namespace hesk::core
