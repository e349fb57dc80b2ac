#pragma once
// The Groq key the meeting language-model calls use, taken from the backend service's preferences
// whenever they are read or patched. One process-wide slot, empty at start; readers do not block
// one another.

#include <optional>
#include <string>
#include <string_view>

namespace hesk::meeting {

// Trimmed; none or a blank key empties the slot. While the slot's lock is poisoned the new value
// is dropped and the old one stays.
void set_meeting_groq_key(std::optional<std::string_view> key);
std::optional<std::string> meeting_groq_key();

// Test hooks: a fresh empty slot; the slot's lock poisoned as a panic while writing would.
void reset_meeting_groq_key_for_tests();
void poison_meeting_groq_key_for_tests();

}  // namespace hesk::meeting
