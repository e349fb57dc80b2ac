/*
 * Types text into the focused application and falls back to a clipboard paste for whatever typing
 * did not deliver. Text for the fallback and for direct pastes is made valid UTF-8 before
 * paste_clean() gets it.
 */
#include "paster/paster.h"

#include "paster/typing.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::paster {

// clipboard_ is declared before clock_, so it copies the clock before the pointer is moved away.
Paster::Paster(platform::InputInjector& input, platform::Clipboard& clipboard, std::shared_ptr<support::Clock> clock,
               FocusedValueReader& focused)
    : input_(input), clipboard_(clipboard, clock), clock_(std::move(clock)), focused_(focused) {}

support::Result<InsertOutcome> Paster::insert_text_prefer_direct(std::string_view text) {
  if (text.empty()) return InsertOutcome{};
  // Cleaning comes first because typed_bytes counts into the cleaned text, whose length can differ
  // from the input's. If 4 of 10 bytes were typed, the last 6 are pasted.
  const std::string clean = support::from_utf8_lossy(text);
  auto typed = type_text_tracked(input_, clean);
  if (typed) return InsertOutcome{};

  support::log::warn("hesk_paster",
                     "[paster] direct typing failed (" + typed.error().error + "); falling back to clipboard paste",
                     {{"typed_bytes", std::to_string(typed.error().typed_bytes)}});
  // What got through stays in the target; pasting the whole text again would show it twice.
  const std::string_view rest = std::string_view(clean).substr(typed.error().typed_bytes);
  // Typing can report an error after all bytes went through; the clipboard is then left alone.
  if (rest.empty()) return InsertOutcome{};
  TRY_ASSIGN(auto pasted, paste_clean(rest, false));
  return InsertOutcome{true, pasted};
}

support::Result<void> Paster::type_text(std::string_view text) { return paster::type_text(input_, text); }

void Paster::send_ctrl_chord(std::uint16_t virtual_key) { paster::send_ctrl_chord(input_, virtual_key); }

support::Result<PasteConfirmation> Paster::paste_text(std::string_view text, bool select_all) {
  return paste_clean(support::from_utf8_lossy(text), select_all);
}

}  // namespace hesk::paster
