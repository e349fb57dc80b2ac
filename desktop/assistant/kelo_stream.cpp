/*
 * Turns the bytes of a reply into UI events and runs one stream from start to finish. Each
 * arriving piece goes through KeloEventReader, which completes lines and passes their parsed data
 * to kelo_event_outcome; stream_kelo_chat then applies each outcome to the active thread and the
 * front end. A terminal outcome stops the transfer, and a stream that ends without one is closed
 * with a pending or error event. The generation in KeloState decides whether the stream may still
 * emit.
 */
#include "desktop/assistant/kelo_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/backend_client/assistant_routes.h"
#include "support/base/text.h"
#include "support/base/utf8.h"

namespace hesk::assistant {
namespace {

using support::json::Object;
using support::json::Value;

// A member of another type counts as absent, so malformed server data falls back to a default
// instead of failing the stream.
std::optional<std::string> string_member(const Value& data, std::string_view key) {
  const Value* member = data.find(key);
  if (member && member->is_string()) return *member->get_string();
  return std::nullopt;
}

Value string_or_null(const Value& data, std::string_view key) {
  if (auto text = string_member(data, key)) return Value(std::move(*text));
  return Value(nullptr);
}

// Payload keys are written in ascending order, as the front end's tests compare them.
Value tool_payload(const Value& data, bool start) {
  Object payload;
  payload.append_unchecked("callId", string_or_null(data, "callId"));
  if (start) {
    payload.append_unchecked("family", string_or_null(data, "family"));
    payload.append_unchecked("name", Value(string_member(data, "name").value_or("")));
    payload.append_unchecked("phase", Value("start"));
    payload.append_unchecked("verb", string_or_null(data, "verb"));
  } else {
    const Value* ok = data.find("ok");
    payload.append_unchecked("name", Value(string_member(data, "name").value_or("")));
    // A tool end counts as successful unless the server sends a boolean false: a missing `ok`, or
    // one such as "no", gives true.
    payload.append_unchecked("ok", Value(ok && ok->is_bool() ? *ok->as_bool() : true));
    payload.append_unchecked("past", string_or_null(data, "past"));
    payload.append_unchecked("phase", Value("end"));
  }
  return Value(std::move(payload));
}

Value one_member(std::string_view key, Value value) {
  Object payload;
  payload.append_unchecked(std::string(key), std::move(value));
  return Value(std::move(payload));
}

}  // namespace

// An event name not handled here yields an empty, non-terminal outcome, so the stream simply
// carries on past it.
KeloEventOutcome kelo_event_outcome(std::string_view event_name, const Value& data) {
  KeloEventOutcome outcome;
  if (event_name == "meta") {
    if (auto id = string_member(data, "threadId")) {
      outcome.events.push_back({"kelo-meta", one_member("threadId", Value(*id))});
      // Moved only after the payload has taken its copy; the other order would send an emptied id.
      outcome.thread_id = std::move(id);
    }
  } else if (event_name == "status") {
    outcome.events.push_back({"kelo-status", data});
    if (string_member(data, "phase") == "awaiting_approval") {
      outcome.pending_label = string_member(data, "liveLabel").value_or(std::string(kDefaultPendingLabel));
    }
  } else if (event_name == "thinking") {
    if (auto text = string_member(data, "text")) outcome.events.push_back({"kelo-thinking", one_member("text", *text)});
  } else if (event_name == "tool.start" || event_name == "tool.end") {
    outcome.events.push_back({"kelo-tool", tool_payload(data, event_name == "tool.start")});
  } else if (event_name == "done") {
    // Stands in when the event carries no message: the payload then has content "" and a null
    // threadId, and the stream still ends.
    static const Value kNoMessage;
    const Value* message = data.find("message");
    const Value& m = message ? *message : kNoMessage;
    outcome.thread_id = string_member(m, "threadId");
    Object payload;
    payload.append_unchecked("content", Value(string_member(m, "content").value_or("")));
    payload.append_unchecked("threadId", outcome.thread_id ? Value(*outcome.thread_id) : Value(nullptr));
    outcome.events.push_back({"kelo-done", Value(std::move(payload))});
    outcome.terminal = true;
  } else if (event_name == "error") {
    outcome.events.push_back(
        {"kelo-error", one_member("message", string_member(data, "message").value_or("Kelo failed"))});
    outcome.terminal = true;
  }
  return outcome;
}

KeloEventReader::KeloEventReader(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

// Sets ended_ so that later pieces are ignored, and drops the held bytes at once.
KeloEventOutcome KeloEventReader::refuse_long_line() {
  ended_ = true;
  buffer_.clear();
  searched_ = 0;
  KeloEventOutcome outcome;
  outcome.events.push_back(
      {"kelo-error", one_member("message", fmt::format("Kelo sent a line longer than {} bytes; its reply was stopped.",
                                                       max_line_bytes_))});
  outcome.terminal = true;
  return outcome;
}

std::vector<KeloEventOutcome> KeloEventReader::feed(std::string_view bytes) {
  std::vector<KeloEventOutcome> outcomes;
  if (ended_) return outcomes;
  buffer_.append(bytes);
  std::size_t start = 0;
  // The search resumes where the last piece left off. With "data: {" held, searched_ is 7; after
  // "}\n" arrives the search starts there, finds the line feed at 8, and the line is bytes 0 to 7.
  // `start` then becomes 9.
  for (std::size_t end; (end = buffer_.find('\n', std::max(start, searched_))) != std::string::npos; start = end + 1) {
    // The line feed is not counted, so a line of exactly max_line_bytes_ still passes.
    if (end - start > max_line_bytes_) {
      outcomes.push_back(refuse_long_line());
      return outcomes;
    }
    const std::string decoded = support::from_utf8_lossy(std::string_view(buffer_).substr(start, end - start));
    const std::string_view line = support::trim(decoded);
    if (line.empty()) {
      // Data that follows without a new "event:" line then has an empty name, which matches no
      // event.
      event_name_.clear();
    } else if (line.starts_with("event:")) {
      event_name_ = std::string(support::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      const std::string_view rest = support::trim(line.substr(5));
      if (rest.empty()) continue;
      auto data = Value::parse(rest);
      // Text that is not valid JSON costs only its own line; the event name stays and reading goes
      // on.
      if (!data) continue;
      outcomes.push_back(kelo_event_outcome(event_name_, *data));
      if (outcomes.back().terminal) {
        ended_ = true;
        buffer_.clear();
        searched_ = 0;
        return outcomes;
      }
    }
  }
  // Only the unfinished line stays, moved to the front of the buffer. It holds no line feed, so
  // all of it counts as searched.
  buffer_.erase(0, start);
  searched_ = buffer_.size();
  // Events completed earlier in the same piece are returned ahead of the error.
  if (buffer_.size() > max_line_bytes_) outcomes.push_back(refuse_long_line());
  return outcomes;
}

void stream_kelo_chat(const shell::AppHandle& app, std::shared_ptr<KeloState> state, KeloStreamRequest request) {
  const auto current = [&] { return state->generation.load() == request.generation; };
  if (!current()) return;  // replaced before it began
  (void)app.shell().emit("kelo-started", one_member("followup", Value(request.thread_id.has_value())));

  KeloEventReader reader;
  std::optional<std::string> pending_label;
  bool superseded = false;
  bool ended = false;
  const auto on_piece = [&](std::string_view piece) {
    // Checked once per piece, before any of it is read; returning false ends the transfer.
    if (!current()) {
      superseded = true;
      return false;
    }
    for (auto& outcome : reader.feed(piece)) {
      // Stored before the outcome's events go out. An outcome without an id leaves the active
      // thread alone.
      if (outcome.thread_id) set_kelo_active_thread(*state, *outcome.thread_id);
      for (auto& event : outcome.events) (void)app.shell().emit(event.name, std::move(event.payload));
      if (outcome.pending_label) pending_label = std::move(outcome.pending_label);
      if (outcome.terminal) ended = true;
    }
    return !ended;
  };
  backend_client::AssistantChatControl control;
  control.cancel = request.cancel;
  auto chat = backend_client::kelo_chat(kelo_http_client(app), request.connection, request.message, request.thread_id,
                                        on_piece, control);
  // The last check catches a stream replaced while it was waiting: its transfer is cancelled
  // without another piece arriving, so `superseded` was never set.
  if (superseded || ended || !current()) return;
  // A stream that goes quiet ends like one whose body ends: a pending approval is still worth
  // showing as pending, anything else has stopped.
  const bool quiet_end = chat || chat.error() == backend_client::kAssistantStoppedResponding;
  if (quiet_end && pending_label) {
    (void)app.shell().emit("kelo-pending", one_member("message", Value(*pending_label)));
    return;
  }
  emit_kelo_error(app, chat ? std::string(backend_client::kAssistantStoppedResponding) : chat.error());
}

}  // namespace hesk::assistant
