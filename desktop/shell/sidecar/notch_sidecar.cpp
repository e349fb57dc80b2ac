/*
 * Runs a helper process beside the shell and exchanges JSON with it, one message per line, over
 * its standard input and output. Outbound, listeners on shell events pass each payload to
 * NotchSidecarLink, which writes it to the child. Inbound, a reader thread cuts the output into
 * lines, handle_sidecar_line parses them, and act_on picks the work by the "type" member:
 * vocabulary calls, a retry, showing a file or copying text. start_notch_sidecar connects both
 * directions and suppresses the status-bar pill last, so a failed start leaves the pill in use.
 */
#include "desktop/shell/sidecar/notch_sidecar.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "desktop/backend_client/backend_search.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/tray/tray_polish.h"
#include "desktop/shell/vocabulary_seam.h"
#include "paster/utf16.h"
#include "platform/clipboard/clipboard.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/log/log.h"
#include "support/process/command.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// A member read as text: the empty text when absent or of another kind.
std::string text_member(const Value& message, std::string_view key) {
  const Value* member = message.find(key);
  const std::string* text = member ? member->get_string() : nullptr;
  return text ? *text : std::string();
}

// Keeps an absent member apart from an empty text, which text_member does not; a member of another
// kind counts as absent.
std::optional<std::string> optional_text_member(const Value& message, std::string_view key) {
  const Value* member = message.find(key);
  const std::string* text = member ? member->get_string() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

// The backend's endpoint for the vocabulary actions; none while it is not started.
std::optional<backend_client::BackendEndpoint> endpoint_of(const AppHandle& app) {
  // Asked again for each action, so no endpoint from an earlier one is kept here.
  auto backend = app.try_state<backend_client::BackendState>();
  if (!backend) return std::nullopt;
  auto endpoint = backend_endpoint(*backend);
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

// The vocabulary calls run as tasks of their own, so the reader goes on at once.
template <class Body>
void start_vocabulary_task(const AppHandle& app, Body body) {
  // Without a registered NotchVocabulary the action is dropped silently. The task holds its own
  // shared pointer, so the object outlives the call, and it is mutable so that the body can move
  // its captured texts on.
  auto vocabulary = app.try_state<NotchVocabulary>();
  if (!vocabulary) return;
  (void)app.executor().execute([vocabulary, body = std::move(body)]() mutable { body(*vocabulary); });
}

support::Result<void> copy_to_clipboard(const AppHandle& app, const std::string& text) {
  auto insertion = app.try_state<TextInsertionState>();
  if (!insertion || !insertion->paster) return std::unexpected(std::string("no clipboard is available"));
  paster::ClipboardAccess& clipboard = insertion->paster->clipboard();
  // A failure here returns at once, with nothing opened that would need closing.
  TRY(clipboard.open_clipboard_with_retry());
  // The data is set only after the clipboard was emptied, and written carries the first error of
  // the two steps to the caller.
  auto written = clipboard.empty_clipboard();
  if (written)
    written = clipboard.set_clipboard_data(platform::kClipboardUnicodeText, paster::clipboard_text_bytes(text));
  // Reached whether the steps above worked or not. A return placed before this line would leave
  // the clipboard open.
  clipboard.close_clipboard();
  return written;
}

// Runs on the thread that reads the sidecar and gives no result: an action that fails ends here,
// with at most a log line, and reading goes on.
void act_on(const AppHandle& app, const NotchActionServices& services, const std::string& type, const Value& message) {
  if (type == "ready") {
    support::log::info(kNotchLog, "[notch] sidecar ready");
  } else if (type == "confirm") {
    auto endpoint = endpoint_of(app);
    if (!endpoint) return;
    // The members are copied into the task now, because the message belongs to handle_sidecar_line
    // and is gone once that returns. Missing texts go along as empty ones, while a missing
    // recording_id stays absent.
    start_vocabulary_task(
        app, [endpoint = std::move(*endpoint), term = text_member(message, "term"),
              original = text_member(message, "original"), decision = text_member(message, "decision"),
              recording_id = optional_text_member(message, "recording_id")](NotchVocabulary& vocabulary) mutable {
          vocabulary.confirm_term(endpoint, std::move(term), std::move(original), std::move(decision),
                                  std::move(recording_id));
        });
  } else if (type == "confirm_batch") {
    auto endpoint = endpoint_of(app);
    if (!endpoint) return;
    const Value* items = message.find("items");
    if (!items || !items->is_array()) return;
    std::vector<backend_client::ConfirmBatchItem> collected = collect_sidecar_vocab_items(*items->get_array());
    // Unusable elements are left out while collecting, so a batch that was not empty can end up
    // empty; no request is made then.
    if (collected.empty()) return;
    start_vocabulary_task(
        app, [endpoint = std::move(*endpoint), collected = std::move(collected),
              recording_id = optional_text_member(message, "recording_id")](NotchVocabulary& vocabulary) mutable {
          vocabulary.confirm_batch(endpoint, std::move(collected), std::move(recording_id));
        });
  } else if (type == "block") {
    auto endpoint = endpoint_of(app);
    if (!endpoint) return;
    start_vocabulary_task(app,
                          [endpoint = std::move(*endpoint), variant = text_member(message, "variant"),
                           wrong = text_member(message, "wrong_replacement")](NotchVocabulary& vocabulary) mutable {
                            vocabulary.block_correction(endpoint, std::move(variant), std::move(wrong));
                          });
  } else if (type == "retry") {
    const std::string audio_id = text_member(message, "audio_id");
    // An absent id also arrives as the empty text, so one test covers both cases.
    if (audio_id.empty()) return;
    auto shared = app.try_state<SharedApp>();
    auto backend = app.try_state<backend_client::BackendState>();
    if (!shared || !backend) return;
    (void)retry_audio_by_id(audio_id, std::move(shared), std::move(backend), app, *shell_environment(app)->folders);
  } else if (type == "open_audio") {
    const std::string audio_id = text_member(message, "audio_id");
    // The opener is optional in the services; without one the request is ignored.
    if (audio_id.empty() || !services.opener) return;
    auto shown = reveal_saved_audio(*services.opener, *shell_environment(app)->folders, audio_id);
    if (!shown) {
      support::log::warn(kNotchLog,
                         fmt::format("[notch] reveal saved audio failed audio_id={}: {}", audio_id, shown.error()));
    }
  } else if (type == "copy_details") {
    const std::string text = text_member(message, "text");
    if (text.empty()) return;
    auto copied = copy_to_clipboard(app, text);
    if (!copied) support::log::warn(kNotchLog, fmt::format("[notch] copy details failed: {}", copied.error()));
  } else if (type == "dismiss") {
    // The sidecar hid its own prompt; nothing to do here.
  } else {
    // Also the end for a message without a text under "type" and for one that is not an object,
    // both of which arrive with an empty type.
    support::log::info(kNotchLog, fmt::format("[notch] unhandled action: {}", type));
  }
}

// Gathers lines from the sidecar's output, dropping over-long ones as they grow.
class LineSplitter {
 public:
  // Appends bytes; gives the complete lines they finish (line feeds removed).
  std::vector<std::string> feed(std::string_view bytes) {
    // Pieces may break anywhere. Feeding "ab\ncd" returns "ab" and keeps "cd"; feeding "e\n" next
    // returns "cde".
    std::vector<std::string> lines;
    for (;;) {
      const std::size_t end = bytes.find('\n');
      // Without a line feed, end is npos and substr gives all that is left, which waits in
      // pending_ for the next call.
      take(bytes.substr(0, end));
      if (end == std::string_view::npos) break;
      if (!dropping_) lines.push_back(std::move(pending_));
      // Needed even after the move above, since a moved-from string has no specified content. The
      // line feed also ends dropping, so the line after an over-long one is read normally.
      pending_.clear();
      dropping_ = false;
      bytes.remove_prefix(end + 1);
    }
    return lines;
  }
  // At the end of the output: the last line without a line feed, if any.
  std::optional<std::string> rest() {
    // The tail of a dropped line is not returned as if it were a whole one. The text is moved out,
    // so this belongs after the last feed.
    if (dropping_ || pending_.empty()) return std::nullopt;
    return std::move(pending_);
  }

 private:
  void take(std::string_view piece) {
    if (dropping_) return;
    // Tested before appending, so pending_ stays within the limit however large the piece is; a
    // line of exactly the limit still passes.
    if (pending_.size() + piece.size() > kMaxSidecarLineBytes) {
      support::log::warn(kNotchLog,
                         fmt::format("[notch] dropped an action line longer than {} bytes", kMaxSidecarLineBytes));
      pending_.clear();
      // Later pieces of the same line now return at the top, so an over-long line is logged once.
      dropping_ = true;
      return;
    }
    pending_.append(piece);
  }
  // The unfinished line so far, without its line feed; empty while dropping_ is set.
  std::string pending_;
  // Set from the moment the current line outgrows the limit until its line feed arrives.
  bool dropping_ = false;
};

// Outbound events and the kind the sidecar knows each by.
constexpr std::pair<std::string_view, std::string_view> kForwardedEvents[] = {
    {"voice-status", "status"},
    {"voice-done", "done"},
    {"voice-output", "output"},
    {"voice-error", "error"},
    {"vocab-learned", "learned"},
    {"email-learned", "email_saved"},
    {"vocab-queued", "queued"},
    {"vocab-confirm", "confirm"},
    {"vocab-review", "review"},
    {"vocab-negative", "negative_confirm"},
    {"vocab-wrong-fixed", "wrong_fixed"},
    {"status-bar-placement-mode", "placement"},
    {"auto-update-ready", "update_ready"},
};

// Logged for the other failed starts too, after a more specific warning where there is one.
void not_found() { support::log::warn(kNotchLog, "[notch] sidecar binary not found — using status-bar pill"); }

}  // namespace

// The link owns the child along with its input pipe, and the event listeners share ownership of
// the link, so both last as long as the listeners do.
NotchSidecarLink::NotchSidecarLink(support::process::PipeWriter input, std::optional<support::process::Child> child,
                                   std::shared_ptr<support::Clock> clock)
    : input_(std::move(input)), child_(std::move(child)), clock_(std::move(clock)) {}

// JSON escapes line feeds inside texts, so the one added here is the only one and marks the end of
// the message. The write has a deadline, so a sidecar that stops reading cannot block the sender
// for good; a failed write is ignored.
void NotchSidecarLink::write_line(const Value& message) {
  std::string line = message.dump(support::json::Style::compact, support::json::Order::sorted);
  line.push_back('\n');
  // One write per line under the lock, so lines from two events never mix.
  std::lock_guard lock(mutex_);
  (void)input_.write_all(line, clock_->now() + kSidecarWriteLimit);
}

std::vector<backend_client::ConfirmBatchItem> collect_sidecar_vocab_items(const support::json::Array& elements) {
  std::vector<backend_client::ConfirmBatchItem> items;
  for (const Value& element : elements) {
    if (!element.is_object()) continue;
    const Value* original = element.find("original");
    const Value* corrected = element.find("corrected");
    // A faulty element is skipped alone and the rest of the batch survives. Both texts must be
    // present, but either may be empty.
    if (!original || !original->is_string() || !corrected || !corrected->is_string()) continue;
    items.push_back({*original->get_string(), *corrected->get_string(), optional_text_member(element, "context"),
                     optional_text_member(element, "tag")});
  }
  return items;
}

void handle_sidecar_line(const AppHandle& app, const NotchActionServices& services, std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = support::trim(line);
  // Blank lines are passed over quietly instead of being reported as bad JSON.
  if (line.empty()) return;
  auto message = Value::parse(line);
  if (!message) {
    support::log::warn(kNotchLog, fmt::format("[notch] bad action line: {}", message.error().text()));
    return;
  }
  // A value such as 42 parses but has no members. It goes on with an empty type, which matches
  // none of the branches that look members up.
  act_on(app, services, message->is_object() ? text_member(*message, "type") : std::string(), *message);
}

void run_notch_reader(const AppHandle& app, const NotchActionServices& services, support::process::PipeReader output) {
  LineSplitter splitter;
  // Each line is checked before it is acted on: text that is not UTF-8 means the sidecar is not
  // speaking the protocol, and nothing after it is read.
  auto handle_all = [&](std::vector<std::string> lines) {
    for (const std::string& line : lines) {
      if (!support::is_valid_utf8(line)) return false;
      handle_sidecar_line(app, services, line);
    }
    return true;
  };
  for (;;) {
    // There is no time limit, so the thread sleeps here until output arrives. A read that gives no
    // bytes object ends the loop, after a last line without its line feed has been handled.
    auto bytes = output.read_some(kSidecarReadBytes, support::SteadyTime::max());
    if (!bytes) {
      if (auto last = splitter.rest()) (void)handle_all({std::move(*last)});
      break;
    }
    // False means a line was not valid UTF-8; the lines after it in the same batch are skipped as
    // well.
    if (!handle_all(splitter.feed(*bytes))) break;
  }
  support::log::info(kNotchLog, "[notch] sidecar stdout closed");
}

void register_sidecar_forwarding(const AppHandle& app, const std::shared_ptr<NotchSidecarLink>& link) {
  platform::Shell& shell = app.shell();
  // The state text becomes the kind: a payload whose state is "idle" goes out as
  // {"kind":"idle","type":"state"}. A payload without a text there sends nothing.
  shell.listen("app-state", [link](const Value& payload, const platform::EventSource&) {
    const Value* state = payload.find("state");
    if (!state || !state->is_string()) return;
    support::json::Object message;
    message.append_unchecked("kind", *state);
    message.append_unchecked("type", Value("state"));
    link->write_line(Value(std::move(message)));
  });
  for (const auto& [event, kind] : kForwardedEvents) {
    // kind is a view copied into the listener; it points at a literal in the table, so it stays
    // valid as long as the listener exists.
    shell.listen(event, [link, kind](const Value& payload, const platform::EventSource&) {
      // The payload is read-only, so its members are copied. One that is not an object still
      // produces a message, holding the type alone.
      support::json::Object message = payload.is_object() ? *payload.get_object() : support::json::Object();
      // Overwrites a "type" the payload may bring along, so the sidecar sees the kind from the
      // table: for voice-done, {"type":"x","n":1} goes out as {"n":1,"type":"done"}.
      message.insert_or_assign("type", Value(kind));
      link->write_line(Value(std::move(message)));
    });
  }
}

std::optional<support::ThreadHandle> start_notch_sidecar(const AppHandle& app, const NotchSidecarSetup& setup) {
  // Opt-in: unless the switch is exactly "1", this returns without a log line and the pill stays.
  if (setup.env.get(kNotchSidecarSwitch) != "1") return std::nullopt;
  if (!setup.exe_path || !setup.exe_path->has_parent_path()) {
    not_found();
    return std::nullopt;
  }
  // Looked for only beside the program itself, not along the search path.
  const fs::path candidate = setup.exe_path->parent_path() / kNotchExecutableName;
  std::error_code error;
  if (!fs::exists(candidate, error)) {
    not_found();
    return std::nullopt;
  }
  // Asked before the spawn, so a binary that is given a reason here is never run.
  if (auto reason = backend_client::untrusted_reason(candidate, setup.owner)) {
    support::log::warn(kNotchLog, fmt::format("[notch] sidecar {} passed over: {}",
                                              support::from_utf8_lossy(candidate.native()), *reason));
    not_found();
    return std::nullopt;
  }
  support::log::info(kNotchLog,
                     fmt::format("[notch] spawning sidecar {}", support::from_utf8_lossy(candidate.native())));
  // Input and output are piped because they carry the protocol; error output goes wherever the
  // shell's own goes.
  auto child = support::process::spawn(support::process::Command(candidate.string())
                                           .stdin_mode(support::process::Stdio::Piped)
                                           .stdout_mode(support::process::Stdio::Piped)
                                           .stderr_mode(support::process::Stdio::Inherit),
                                       app.shared_clock());
  if (!child) {
    support::log::warn(kNotchLog, fmt::format("[notch] spawn failed: {}", child.error()));
    not_found();
    return std::nullopt;
  }
  // Both pipes are taken out before the child moves into the link: the link keeps the input, the
  // reader thread gets the output.
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  if (!input || !output) {
    not_found();
    return std::nullopt;
  }
  // The thread's lambda is not mutable, so a reader captured directly could not be moved out of
  // it; one behind a shared pointer can.
  auto output_pipe = std::make_shared<support::process::PipeReader>(std::move(*output));
  // May start before the link exists, since handling an action does not use the link.
  support::ThreadHandle reader = support::spawn_thread("notch-reader", [app, services = setup.services, output_pipe] {
    run_notch_reader(app, services, std::move(*output_pipe));
  });
  auto link = std::make_shared<NotchSidecarLink>(std::move(*input), std::move(*child), app.shared_clock());
  register_sidecar_forwarding(app, link);
  (void)app.states().manage<NotchSidecarLink>(link);
  // Comes after the listeners are registered, so the pill gives way only once events are being
  // forwarded to the sidecar.
  set_status_bar_suppressed(true);
  support::log::info(kNotchLog, "[notch] sidecar opt-in active — status-bar pill suppressed");
  return reader;
}

}  // namespace hesk::shell
