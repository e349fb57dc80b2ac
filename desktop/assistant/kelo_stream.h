#pragma once
// The assistant's reply stream: server-sent events cut out of the arriving bytes, each turned
// into the UI events the front end shows ("kelo-meta", "kelo-status", "kelo-thinking",
// "kelo-tool", "kelo-done", "kelo-error"), and the task that runs one stream from its start
// mark to its end. A newer send silences an older stream: it emits nothing once replaced.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assistant/kelo_state.h"
#include "desktop/backend_client/sse_line_limit.h"
#include "desktop/shell/app_handle.h"
#include "support/json/value.h"
#include "support/runtime/cancellation.h"

namespace hesk::assistant {

// The label of a pending approval whose status names none.
inline constexpr std::string_view kDefaultPendingLabel = "Pending approval in Lark";

struct KeloUiEvent {
  std::string name;
  support::json::Value payload;
  friend bool operator==(const KeloUiEvent&, const KeloUiEvent&) = default;
};

// What one server event yields: at most one UI event, a thread id to make active, a pending
// approval's label, and whether the stream ends here.
struct KeloEventOutcome {
  std::vector<KeloUiEvent> events;
  std::optional<std::string> thread_id;
  std::optional<std::string> pending_label;
  bool terminal = false;
  friend bool operator==(const KeloEventOutcome&, const KeloEventOutcome&) = default;
};

// The outcome of the server event `event_name` (compared exactly) with its parsed data.
KeloEventOutcome kelo_event_outcome(std::string_view event_name, const support::json::Value& data);

// Cuts the stream into lines and the lines into server events. A line ends at a line feed and is
// decoded only then, so a character split between two pieces arrives whole; an empty line ends
// the current event's name; each "data:" line is one event of its own. A line longer than
// `max_line_bytes` (whole, or still waiting for its line feed) ends the stream with a terminal
// "kelo-error" that says so, so a server that never ends its line cannot make us hold its output.
class KeloEventReader {
 public:
  explicit KeloEventReader(std::size_t max_line_bytes = backend_client::kMaxSseLineBytes);

  // The outcomes of the data lines completed by `bytes`, in order; none after a terminal one,
  // whose following lines stay unread.
  std::vector<KeloEventOutcome> feed(std::string_view bytes);

 private:
  KeloEventOutcome refuse_long_line();

  std::size_t max_line_bytes_;
  std::string buffer_;
  // Bytes at the start of buffer_ already searched for a line feed, which the next piece's
  // search skips: an unfinished line is searched once, not once per piece.
  std::size_t searched_ = 0;
  std::string event_name_;
  bool ended_ = false;
};

// What one stream needs: the connection resolved at send time, the trimmed message, the thread
// it continues (none: a new one), its generation, and the token a newer send cancels.
struct KeloStreamRequest {
  KeloConnection connection;
  std::string message;
  std::optional<std::string> thread_id;
  std::uint64_t generation = 0;
  support::CancellationToken cancel;
};

// Runs one stream to its end on the calling thread: "kelo-started", the request, the events as
// they arrive, then at the end without a terminal event "kelo-pending" (an approval was pending)
// or "kelo-error". Superseded (the generation moved on), it drops what arrived and ends silently.
void stream_kelo_chat(const shell::AppHandle& app, std::shared_ptr<KeloState> state, KeloStreamRequest request);

}  // namespace hesk::assistant
