/*
 * Builds the JSON and event-stream text of a chat-completions provider and wraps it as test_http
 * replies. One helper turns usage counts into JSON for whole replies and stream events alike, so
 * their fields stay the same. A streamed reply takes two steps: a script is rendered into one
 * string of events, then that string is cut into chunks by byte offset, with no regard for event
 * or character boundaries. The functions share no state.
 */
#include "testing/fake_llm_server/llm_replies.h"

#include <algorithm>

#include "support/json/value.h"

namespace test_llm {

namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

Value usage_value(const Usage& usage) {
  Object out{{"prompt_tokens", usage.prompt_tokens},
             {"completion_tokens", usage.completion_tokens},
             {"prompt_cache_hit_tokens", usage.prompt_cache_hit_tokens}};
  // An unset optional leaves its key out, so a reader can tell a count that was not reported from
  // a count of zero.
  if (usage.prompt_cache_miss_tokens) out.insert_or_assign("prompt_cache_miss_tokens", *usage.prompt_cache_miss_tokens);
  if (usage.reasoning_tokens) {
    out.insert_or_assign("completion_tokens_details", Object{{"reasoning_tokens", *usage.reasoning_tokens}});
  }
  return out;
}

}  // namespace

std::string usage_json(const Usage& usage) { return usage_value(usage).dump(); }

std::string completion_json(std::string_view content, const std::optional<Usage>& usage) {
  Object message{{"role", "assistant"}, {"content", content}};
  Object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
  Object reply{{"id", "fake-completion"},
               {"object", "chat.completion"},
               {"model", "fake-model"},
               {"choices", Array{Value(std::move(choice))}}};
  if (usage) reply.insert_or_assign("usage", usage_value(*usage));
  return Value(std::move(reply)).dump();
}

test_http::Reply completion(std::string_view content, const std::optional<Usage>& usage) {
  return test_http::Reply::json(completion_json(content, usage));
}

test_http::Reply status_reply(int status, std::string body, std::optional<std::string> retry_after) {
  test_http::Reply reply = test_http::Reply::json(std::move(body), status);
  if (retry_after) reply.header("Retry-After", *retry_after);
  return reply;
}

std::string delta_json(std::string_view content) {
  Object delta{{"content", content}};
  Object choice{{"index", 0}, {"delta", std::move(delta)}};
  return Value(Object{{"id", "fake-chunk"}, {"choices", Array{Value(std::move(choice))}}}).dump();
}

std::string usage_chunk_json(const Usage& usage) {
  return Value(Object{{"id", "fake-chunk"}, {"choices", Array{}}, {"usage", usage_value(usage)}}).dump();
}

std::string stream_wire(const StreamScript& script) {
  std::string wire;
  for (const std::string& piece : script.pieces) wire += "data: " + delta_json(piece) + "\n\n";
  if (script.usage) wire += "data: " + usage_chunk_json(*script.usage) + "\n\n";
  if (script.done) wire += "data: [DONE]\n\n";
  return wire;
}

test_http::Reply stream_cut_at(std::string_view wire, const std::vector<std::size_t>& cuts) {
  std::vector<test_http::Step> steps;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, wire.size());
    // Skipping cuts that do not move forward means no empty chunk is sent. With 10 bytes and cuts
    // 4, 4, 2, 99 the chunks are bytes 0-3 and 4-9, and nothing is left for the tail.
    if (cut <= from) continue;
    steps.push_back(test_http::Step::send(std::string(wire.substr(from, cut - from))));
    from = cut;
  }
  if (from < wire.size()) steps.push_back(test_http::Step::send(std::string(wire.substr(from))));
  return test_http::Reply::events(std::move(steps));
}

test_http::Reply stream_in_pieces_of(std::string_view wire, std::size_t bytes) {
  std::vector<std::size_t> cuts;
  // A size of 0 counts as 1, since a step of 0 would never reach the end. For 10 bytes and a size
  // of 3 the cuts are 3, 6 and 9, giving chunks of 3, 3, 3 and 1 bytes.
  for (std::size_t at = std::max<std::size_t>(bytes, 1); at < wire.size(); at += std::max<std::size_t>(bytes, 1)) {
    cuts.push_back(at);
  }
  return stream_cut_at(wire, cuts);
}

}  // namespace test_llm
