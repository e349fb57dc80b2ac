/*
 * Describes how a meeting reference maps to JSON, with the id a plain field and title and date
 * defaulted.
 */
#include "desktop/meeting/intelligence/digest_meeting_ref.h"

namespace hesk::meeting {

support::json::RecordDescriptor<DigestMeetingRef> DigestMeetingRef::describe() {
  namespace json = support::json;
  using R = DigestMeetingRef;
  return json::record("DigestMeetingRef", json::field("id", &R::id), json::defaulted("title", &R::title),
                      json::defaulted("date", &R::date));
}

}  // namespace hesk::meeting
