/*
 * Polishes selected text and puts the result back. trigger_tray_polish needs a backend endpoint,
 * then reads the selection on the calling thread, first through the accessibility worker and then
 * through a clipboard copy, and spawns run_tray_polish with the text, tone and process id it
 * found. That task sends the request, announces the result and pastes it unless the process in
 * front has changed. After a non-empty result it goes on to store the text as the latest result
 * and the last polish action, whether or not the paste went through.
 */
#include "desktop/shell/tray/tray_polish.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/voice_routes.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/shell/state/shell_environment.h"
#include "paster/utf16.h"
#include "platform/clipboard/clipboard.h"
#include "support/base/text.h"
#include "support/http/client.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// The order is the digit mapping: shortcut_tone(3) reads index 2, "casual". Reordering the array
// changes what the shortcuts do.
constexpr std::array<std::string_view, 5> kShortcutTones = {"message_polish", "professional", "casual", "concise",
                                                            "hinglish"};

bool is_blank(std::string_view text) { return support::trim(text).empty(); }

// Returns a copy, so the lock is not held while the request runs. A missing state and a poisoned
// lock both read as no backend.
std::optional<backend_client::BackendEndpoint> backend_endpoint_or_none(const AppHandle& app) {
  auto backend = app.try_state<backend_client::BackendState>();
  if (!backend) return std::nullopt;
  auto guard = backend->endpoint.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

// Ctrl+C into the foreground application, the clipboard put back afterwards. A copy that leaves
// the clipboard as it was means nothing was selected.
std::optional<std::string> copy_selection(const AppHandle& app, paster::Paster& paster) {
  paster::ClipboardAccess& clipboard = paster.clipboard();
  // Nothing has been changed yet, so giving up here needs no restore.
  if (!clipboard.open_clipboard_with_retry()) return std::nullopt;
  paster::ClipboardSnapshot snapshot = clipboard.snapshot_clipboard();
  // Stays empty when the clipboard held no Unicode text, an image for instance; any non-blank text
  // that then appears counts as the selection.
  std::optional<std::string> previous;
  for (const auto& entry : snapshot.entries) {
    if (entry.format == platform::kClipboardUnicodeText) previous = paster::utf16_bytes_to_string(entry.data);
  }
  // Closed before the chord, since on Windows another application cannot open the clipboard while
  // this one has it open.
  clipboard.close_clipboard();

  paster.send_ctrl_chord(kVirtualKeyC);
  app.clock().sleep_for(kCopyWait);

  std::optional<std::string> copied;
  if (clipboard.open_clipboard_with_retry()) {
    auto text = clipboard.read_clipboard_text();
    clipboard.close_clipboard();
    // With "abc" there before, reading "abc" or only spaces gives none, while "hello" is taken as
    // the selection.
    if (text && text != previous && !is_blank(*text)) copied = std::move(text);
  }
  // Runs even when the second open failed, because the chord may already have replaced the
  // contents.
  clipboard.restore_clipboard(std::move(snapshot));
  return copied;
}

void report_no_selection(const AppHandle& app) {
  support::log::warn(kTrayPolishLog,
                     "[tray_polish] no text selected — make sure text is highlighted before pressing Option+N");
  emit_voice_error_message(app, "Select text first, then choose a Polish my message action.");
}

void report_backend_error(const AppHandle& app, std::string_view error) {
  support::log::warn(kTrayPolishLog, fmt::format("[tray_polish] backend error: {}", error));
  emit_voice_error_message(app, friendly_error_text(error));
}

}  // namespace

std::optional<std::string_view> shortcut_tone(int digit) {
  if (digit < 1 || digit > static_cast<int>(kShortcutTones.size())) return std::nullopt;
  return kShortcutTones[static_cast<std::size_t>(digit - 1)];
}

void run_polish_shortcut(const AppHandle& app, int digit) {
  app.clock().sleep_for(kShortcutSettle);
  auto tone = shortcut_tone(digit);
  if (!tone) return;
  (void)trigger_tray_polish(app, std::string(*tone));
}

std::optional<support::JoinHandle<void>> trigger_tray_polish(const AppHandle& app, std::string tone) {
  // Done before the checks below, so the edit watch is cancelled even when no polish follows.
  cancel_edit_watch(app, "tray polish (Option+1) triggered");
  auto endpoint = backend_endpoint_or_none(app);
  if (!endpoint) {
    support::log::warn(kTrayPolishLog, "[tray_polish] backend not ready");
    emit_voice_error_message(app, "Tolvane backend is still starting. Try again in a moment.");
    return std::nullopt;
  }
  support::log::info(kTrayPolishLog, fmt::format("[tray_polish] reading selected text for tone={}...", tone));

  auto insertion = app.try_state<TextInsertionState>();
  std::optional<std::string> candidate;
  std::optional<std::uint32_t> foreground_pid;
  if (insertion) {
    // Read before the selection, because the copy fallback waits and the focus could change
    // meanwhile; run_tray_polish compares against this process.
    foreground_pid = insertion->uia_worker->foreground_process_id();
    candidate = insertion->uia_worker->uia_read_selection(paster::kTraySelectionLimit);
    // A blank answer is still an answer: the copy is tried only when accessibility had none.
    if (!candidate) candidate = copy_selection(app, *insertion->paster);
  }
  // Also taken when text insertion is not registered, as `candidate` is then still empty.
  if (!candidate || is_blank(*candidate)) {
    report_no_selection(app);
    return std::nullopt;
  }
  support::log::info(kTrayPolishLog, fmt::format("[tray_polish] got {} chars of selected text", candidate->size()));
  return app.executor().spawn(
      [app, endpoint = std::move(*endpoint), tone = std::move(tone), text = std::move(*candidate),
       foreground_pid]() mutable { run_tray_polish(app, endpoint, std::move(tone), std::move(text), foreground_pid); });
}

void run_tray_polish(const AppHandle& app, const backend_client::BackendEndpoint& endpoint, std::string tone,
                     std::string selected_text, std::optional<std::uint32_t> foreground_pid) {
  support::log::info(kTrayPolishLog,
                     fmt::format("[tray_polish] polishing {} chars with tone={}", selected_text.size(), tone));
  support::json::Object body;
  body.append_unchecked("target_app", support::json::Value(nullptr));
  // Text and tone are not moved into the request, as the polish action stored at the end needs
  // both.
  body.append_unchecked("text", support::json::Value(selected_text));
  body.append_unchecked("tone_override", support::json::Value(tone));
  const support::http::HttpClient client(shell_environment(app)->http);
  // Progress is not shown for a selection polish: the stream's events are dropped.
  auto result = backend_client::stream_text_polish(client, endpoint, support::json::Value(std::move(body)),
                                                   [](backend_client::VoiceStreamEvent) {});
  if (!result) {
    report_backend_error(app, result.error());
    return;
  }
  if (result->polished.empty()) {
    support::log::warn(kTrayPolishLog, "[tray_polish] empty result from backend");
    emit_voice_error_message(app, "Polish returned no text. Try again.");
    return;
  }
  const std::string& polished = result->polished;
  support::log::info(kTrayPolishLog, fmt::format("[tray_polish] done — {} words", support::count_words(polished)));
  // Sent before the paste is tried, so the result is announced even if the paste is then held back
  // or fails.
  emit_voice_done(app, *result, std::nullopt);

  auto insertion = app.try_state<TextInsertionState>();
  std::optional<std::uint32_t> focused_now;
  if (insertion && foreground_pid) focused_now = insertion->uia_worker->foreground_process_id();
  // With a known process, an unknown current one also counts as moved: 400 then none, or 400 then
  // 812, both skip the paste. With none known at the start there is nothing to compare, and the
  // paste goes ahead.
  if (foreground_pid && focused_now != foreground_pid) {
    support::log::warn(kTrayPolishLog,
                       "[tray_polish] focus moved away from the selection — result kept for Ctrl+Alt+V");
    emit_voice_error_message(app, kFocusMovedMessage);
  } else if (!insertion) {
    support::log::warn(kTrayPolishLog, "[tray_polish] paste failed: no text insertion available");
  } else if (auto pasted = insertion->paster->paste_text_plain(polished); !pasted) {
    support::log::warn(kTrayPolishLog, fmt::format("[tray_polish] paste failed: {}", pasted.error()));
  }

  // Reached after a paste, a failed paste and a skipped one alike, so the text offered for
  // Ctrl+Alt+V is kept in each case.
  if (auto latest = app.try_state<LatestResult>()) {
    auto guard = latest->text.lock();
    if (!guard.poisoned()) *guard = polished;
  }
  // `polished` refers into `result` and is copied; text and tone can be moved because nothing uses
  // them afterwards.
  store_last_polish_action(app, PolishedSelection{std::move(selected_text), polished, std::move(tone)});
}

}  // namespace hesk::shell
