#pragma once
// The assistant's thread commands: the recent threads, one thread's messages, and the text of a
// thread's last answer. They only read: no state changes. Each request has the client's
// deadline, so a server that never answers fails the command instead of holding its task.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/assistant/kelo_state.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::assistant {

// The server's reply unchanged. Errors: "not connected to Kelo", the refusal of an address that
// would carry the token in the clear, "kelo unreachable: {}", "kelo error ({status})", "bad
// response: {}".
support::Result<support::json::Value> kelo_list_threads(const shell::AppHandle& app, KeloState& state);
support::Result<support::json::Value> kelo_thread_messages(const shell::AppHandle& app, KeloState& state,
                                                           std::string_view thread_id);
// The content of the thread's last assistant message; none when it is not a string, or when the
// reply has no messages.
support::Result<std::optional<std::string>> kelo_fetch_thread(const shell::AppHandle& app, KeloState& state,
                                                              std::string_view thread_id);

// The walk kelo_fetch_thread makes over a thread reply: "data" → "messages" (an array), from the
// last element back to the first assistant one, whose string "content" is the answer.
std::optional<std::string> last_assistant_content(const support::json::Value& reply);

}  // namespace hesk::assistant
