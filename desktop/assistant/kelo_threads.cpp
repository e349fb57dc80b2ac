/*
 * Fetches the thread list and single threads over the connection in force at the time of the call,
 * and picks the latest assistant text out of a thread's reply. An absent connection is handed on
 * as none, not reported here.
 */
#include "desktop/assistant/kelo_threads.h"

#include "desktop/backend_client/assistant_routes.h"

namespace hesk::assistant {

support::Result<support::json::Value> kelo_list_threads(const shell::AppHandle& app, KeloState& state) {
  auto connection = resolve_kelo_connection(state, *kelo_environment(app));
  return backend_client::kelo_list_threads(kelo_http_client(app), connection);
}

support::Result<support::json::Value> kelo_thread_messages(const shell::AppHandle& app, KeloState& state,
                                                           std::string_view thread_id) {
  auto connection = resolve_kelo_connection(state, *kelo_environment(app));
  return backend_client::kelo_fetch_thread(kelo_http_client(app), connection, thread_id);
}

support::Result<std::optional<std::string>> kelo_fetch_thread(const shell::AppHandle& app, KeloState& state,
                                                              std::string_view thread_id) {
  // A failed request returns its error here, whereas a reply without usable assistant text is a
  // success holding none.
  TRY_ASSIGN(const support::json::Value reply, kelo_thread_messages(app, state, thread_id));
  return last_assistant_content(reply);
}

// Walks from the end of the list, so for user "a", assistant "b", assistant "c", user "d" the
// result is "c". A missing `data`, or `messages` that is not an array, gives none.
std::optional<std::string> last_assistant_content(const support::json::Value& reply) {
  const support::json::Value* data = reply.find("data");
  const support::json::Value* messages = data ? data->find("messages") : nullptr;
  const support::json::Array* list = messages ? messages->get_array() : nullptr;
  if (!list) return std::nullopt;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const support::json::Value* role = it->find("role");
    if (!role || role->as_string() != "assistant") continue;
    const support::json::Value* content = it->find("content");
    if (content && content->is_string()) return *content->get_string();
    // The last assistant entry decides alone: if its content is not a string the result is none,
    // since an older reply would pass for the latest one.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace hesk::assistant
