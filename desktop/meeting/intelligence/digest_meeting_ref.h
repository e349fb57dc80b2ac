#pragma once
// One meeting of a digest as the page names it.

#include <string>

#include "support/json/record.h"

namespace hesk::meeting {

struct DigestMeetingRef {
  std::string id;
  std::string title;  // absent reads as empty
  std::string date;   // absent reads as empty

  bool operator==(const DigestMeetingRef&) const = default;

  static support::json::RecordDescriptor<DigestMeetingRef> describe() {
    namespace json = support::json;
    using R = DigestMeetingRef;
    return json::record("DigestMeetingRef", json::field("id", &R::id), json::defaulted("title", &R::title),
                        json::defaulted("date", &R::date));
  }
};

}  // namespace hesk::meeting
