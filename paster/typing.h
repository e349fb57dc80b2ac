#pragma once
// Typing text as synthetic Unicode key events, and sending Ctrl chords.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/input/input_injector.h"
#include "support/base/result.h"

namespace hesk::paster {

// At most this many events go to the injector in one call (256 units, press and release each;
// one unit fewer where the 256th would be the first half of a surrogate pair).
inline constexpr std::size_t kMaxEventsPerBatch = 512;

inline constexpr std::uint16_t kVirtualKeyControl = 17;
inline constexpr std::uint16_t kVirtualKeyA = 65;
inline constexpr std::uint16_t kVirtualKeyC = 67;
inline constexpr std::uint16_t kVirtualKeyV = 86;

// A typing run that stopped part-way.
struct TypingFailure {
  std::string error;            // "injected {}/{} key events (blocked by target?)"
  std::size_t typed_bytes = 0;  // the prefix of the text (in bytes) already in the target
};

// Types `text` (valid UTF-8) in batches; stops at the first batch that is not fully injected.
// A stop falls between whole characters: batches never split a surrogate pair, and when the
// target takes only the first half of one, the rest of that pair is sent once more. What counts
// as typed is whole characters only.
std::expected<void, TypingFailure> type_text_tracked(platform::InputInjector& input, std::string_view text);

// As type_text_tracked, with the error text only. Invalid UTF-8 is typed with replacement
// characters in place of the bad bytes.
support::Result<void> type_text(platform::InputInjector& input, std::string_view text);

// Ctrl press, key press, key release, Ctrl release: four calls of one event each. What the
// injector answers is not examined; a chord that did not get through shows in what follows.
void send_ctrl_chord(platform::InputInjector& input, std::uint16_t virtual_key);

}  // namespace hesk::paster
