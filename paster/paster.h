#pragma once
// Putting text into the focused application: typing it as synthetic key events, or pasting it
// through the clipboard (saved first and put back afterwards). Every call blocks for tens to
// hundreds of milliseconds, so run it on a worker thread, never on the hook or event-loop thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "paster/clipboard_access.h"
#include "paster/focused_value_reader.h"
#include "platform/clipboard/clipboard.h"
#include "platform/input/input_injector.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::paster {

// What the field showed after a paste.
enum class PasteConfirmation {
  Seen,        // the text (or its line-ending variant) appeared in the focused field
  Unreadable,  // the field's value could not be read, so nothing could be checked
  NotSeen,     // the value was read, but the text never appeared in it
};

struct InsertOutcome {
  bool used_clipboard = false;
  // Set when the clipboard was used.
  std::optional<PasteConfirmation> confirmation;
};

class Paster {
 public:
  // `focused` is the accessibility worker (UiaWorker) in the program. The paste confirmation
  // asks it for a fast read of any process's focused field, each read bounded by
  // kPasteConfirmLimit.
  Paster(platform::InputInjector& input, platform::Clipboard& clipboard, std::shared_ptr<support::Clock> clock,
         FocusedValueReader& focused);

  // Types the text; when typing fails part-way, pastes what was not typed yet.
  support::Result<InsertOutcome> insert_text_prefer_direct(std::string_view text);
  support::Result<void> type_text(std::string_view text);
  support::Result<PasteConfirmation> paste_text(std::string_view text, bool select_all);
  support::Result<PasteConfirmation> paste_text_plain(std::string_view text) { return paste_text(text, false); }
  void send_ctrl_chord(std::uint16_t virtual_key);

  ClipboardAccess& clipboard() { return clipboard_; }

 private:
  support::Result<PasteConfirmation> paste_clean(std::string_view text, bool select_all);
  PasteConfirmation wait_for_paste(std::string_view text);

  platform::InputInjector& input_;
  ClipboardAccess clipboard_;
  std::shared_ptr<support::Clock> clock_;
  FocusedValueReader& focused_;
};

}  // namespace hesk::paster
