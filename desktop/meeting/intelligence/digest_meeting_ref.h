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

  static support::json::RecordDescriptor<DigestMeetingRef> describe();
};

}  // namespace hesk::meeting
