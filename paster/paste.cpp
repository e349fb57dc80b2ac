// The clipboard paste: snapshot, put the text on the clipboard, Ctrl+V, wait until the field shows
// the text (or a time limit passes), put the snapshot back.
#include <chrono>

#include "paster/line_endings.h"
#include "paster/paster.h"
#include "paster/typing.h"
#include "paster/uia_worker.h"
#include "paster/utf16.h"
#include "support/base/result.h"
#include "support/log/log.h"

namespace hesk::paster {

namespace {

using namespace std::chrono_literals;

// Pauses that give the target time to act on the chord before the next step.
constexpr auto kAfterSelectAll = 20ms;
constexpr auto kAfterPasteChord = 40ms;
// The confirmation poll: a field whose value cannot be read is given up sooner than one that
// can be read but does not show the text yet.
constexpr auto kUnreadableGiveUp = 300ms;
constexpr auto kNotSeenGiveUp = 800ms;
constexpr auto kPollInterval = 25ms;

bool shows_text(const std::string& value, std::string_view text) {
  if (text.empty()) return true;
  // Fields that store line breaks as CR LF show a pasted line feed that way.
  for (const std::string& form : text_line_ending_variants(text)) {
    if (value.find(form) != std::string::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::uint32_t>& formats) {
  std::string out;
  for (auto f : formats) {
    if (!out.empty()) out += ",";
    out += std::to_string(f);
  }
  return out;
}

}  // namespace

support::Result<PasteConfirmation> Paster::paste_clean(std::string_view text, bool select_all) {
  TRY(clipboard_.open_clipboard_with_retry());
  ClipboardSnapshot snapshot = clipboard_.snapshot_clipboard();
  clipboard_.close_clipboard();
  if (!snapshot.unsaved_formats.empty()) {
    support::log::warn("hesk_paster", "[paster] some clipboard formats could not be saved and will be lost",
                       {{"formats", joined(snapshot.unsaved_formats)}});
  }

  TRY(clipboard_.open_clipboard_with_retry());
  support::Result<void> staged = clipboard_.empty_clipboard();
  if (staged) staged = clipboard_.set_clipboard_data(platform::kClipboardUnicodeText, clipboard_text_bytes(text));
  clipboard_.close_clipboard();
  if (!staged) {
    clipboard_.restore_clipboard(std::move(snapshot));
    TRY(staged);
  }

  if (select_all) {
    paster::send_ctrl_chord(input_, kVirtualKeyA);
    clock_->sleep_for(kAfterSelectAll);
  }
  paster::send_ctrl_chord(input_, kVirtualKeyV);
  clock_->sleep_for(kAfterPasteChord);

  const PasteConfirmation confirmation = wait_for_paste(text);
  clipboard_.restore_clipboard(std::move(snapshot));
  if (confirmation == PasteConfirmation::NotSeen) {
    support::log::warn("hesk_paster", "[paster] pasted text did not appear in the focused field");
  }
  return confirmation;
}

PasteConfirmation Paster::wait_for_paste(std::string_view text) {
  const support::SteadyTime start = clock_->now();
  bool read_any = false;
  for (;;) {
    std::optional<std::string> value = focused_.uia_read_focused(/*fast=*/true, std::nullopt, kPasteConfirmLimit);
    const auto elapsed = clock_->now() - start;
    if (!value) {
      if (elapsed >= kUnreadableGiveUp) return read_any ? PasteConfirmation::NotSeen : PasteConfirmation::Unreadable;
    } else {
      read_any = true;
      if (shows_text(*value, text)) return PasteConfirmation::Seen;
    }
    if (elapsed >= kNotSeenGiveUp) return read_any ? PasteConfirmation::NotSeen : PasteConfirmation::Unreadable;
    clock_->sleep_for(kPollInterval);
  }
}

}  // namespace hesk::paster
