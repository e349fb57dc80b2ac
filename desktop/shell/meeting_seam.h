#pragma once
// The shell's way into meeting processing, which sits above it: meeting processing registers its
// implementation as the managed state MeetingProcessing.

#include <optional>
#include <string>

namespace hesk::shell {

class MeetingProcessing {
 public:
  virtual ~MeetingProcessing() = default;

  // The Groq key the meeting language-model calls use; none clears it.
  virtual void set_meeting_groq_key(std::optional<std::string> key) = 0;
};

}  // namespace hesk::shell
