#include "core/reporter/context_filter.h"

#include <utility>
#include <vector>

#include "support/base/text.h"

namespace hesk::core {

namespace json = support::json;

namespace {

bool key_is_sensitive(std::string_view key) {
  std::string lower = support::to_ascii_lower(key);
  for (std::string_view word : kSensitiveKeyWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Walks with its own stack, so a hostile depth cannot exhaust the thread's. `limit` counts
// arrays and objects: a bare object is depth 1.
bool nests_deeper_than(const json::Value& value, std::size_t limit) {
  std::vector<std::pair<const json::Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (const json::Array* array = current->get_array()) {
      if (depth + 1 > limit) return true;
      for (const json::Value& element : *array) pending.emplace_back(&element, depth + 1);
    } else if (const json::Object* object = current->get_object()) {
      if (depth + 1 > limit) return true;
      for (const json::Member& member : *object) pending.emplace_back(&member.value, depth + 1);
    }
  }
  return false;
}

}  // namespace

bool context_has_sensitive_key(const json::Value& value) {
  // The answer does not depend on the order of the visit, so an explicit stack serves.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* current = pending.back();
    pending.pop_back();
    if (const json::Array* array = current->get_array()) {
      for (const json::Value& element : *array) pending.push_back(&element);
    } else if (const json::Object* object = current->get_object()) {
      for (const json::Member& member : *object) {
        if (key_is_sensitive(member.key)) return true;
        pending.push_back(&member.value);
      }
    }
  }
  return false;
}

json::Value replacement_context() {
  json::Object object;
  object.append_unchecked("scrubbed", json::Value("unsafe_context_dropped"));
  return json::Value(std::move(object));
}

json::Value filter_context(json::Value context) {
  // The depth test comes first: rendering recurses, and a deeper value would not be uploadable.
  if (nests_deeper_than(context, kContextDepthLimit)) return replacement_context();
  if (context.dump(json::Style::compact).size() > kContextByteLimit) return replacement_context();
  if (context_has_sensitive_key(context)) return replacement_context();
  return context;
}

}  // namespace hesk::core
