#include <algorithm>
#include <exception>
#include <utility>

#include "core/dictation_trace/dictation_trace.h"

namespace hesk::core {

namespace {

using support::json::Array;
using support::json::Member;
using support::json::Object;
using support::json::Value;

// Puts the members of every object inside `value` in ascending byte order of their keys
// (std::string compares bytes as unsigned), so the written form has one fixed order.
void sort_members(Value& value) {
  if (Array* array = value.get_array()) {
    for (Value& element : *array) sort_members(element);
    return;
  }
  Object* object = value.get_object();
  if (object == nullptr) return;
  std::vector<Member> members;
  members.reserve(object->size());
  for (Member& member : *object) {
    sort_members(member.value);
    members.push_back(std::move(member));
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  Object sorted;
  sorted.reserve(members.size());
  for (Member& member : members) sorted.append_unchecked(std::move(member.key), std::move(member.value));
  value = std::move(sorted);
}

// Members below are appended in ascending key order by hand.
Value text_to_json(TraceText text) {
  Object out;
  out.append_unchecked("chars", text.chars);
  out.append_unchecked("hash", std::move(text.hash));
  out.append_unchecked("redacted", text.redacted);
  out.append_unchecked("text", std::move(text.text));
  out.append_unchecked("words", text.words);
  return out;
}

Value stage_to_json(TraceStage stage) {
  Object out;
  out.append_unchecked("changed", stage.changed);
  out.append_unchecked("component", std::move(stage.component));
  if (stage.duration_ms) out.append_unchecked("duration_ms", *stage.duration_ms);
  out.append_unchecked("function", std::move(stage.function));
  out.append_unchecked("index", stage.index);
  if (stage.input_ref) out.append_unchecked("input_ref", std::move(*stage.input_ref));
  sort_members(stage.metadata);
  out.append_unchecked("metadata", std::move(stage.metadata));
  if (stage.output_ref) out.append_unchecked("output_ref", std::move(*stage.output_ref));
  if (stage.reason) out.append_unchecked("reason", std::move(*stage.reason));
  if (stage.risk) out.append_unchecked("risk", std::move(*stage.risk));
  out.append_unchecked("stage", std::move(stage.stage));
  return out;
}

Value build_trace_json(DictationTrace trace) {
  Array stages;
  stages.reserve(trace.stages.size());
  for (TraceStage& stage : trace.stages) stages.push_back(stage_to_json(std::move(stage)));

  // The map is ordered by reference already.
  Object texts;
  texts.reserve(trace.texts.size());
  for (auto& [reference, text] : trace.texts) {
    texts.append_unchecked(reference, text_to_json(std::move(text)));
  }

  if (!trace.summary.is_object()) trace.summary = Object{};
  sort_members(trace.summary);

  Object root;
  root.append_unchecked("stages", std::move(stages));
  root.append_unchecked("summary", std::move(trace.summary));
  root.append_unchecked("texts", std::move(texts));
  root.append_unchecked("version", trace.version);
  return root;
}

}  // namespace

Value dictation_trace_to_json(DictationTrace trace) {
  try {
    return build_trace_json(std::move(trace));
  } catch (const std::exception&) {
    // Only memory exhaustion gets here; an empty object keeps the upload well-formed.
    return Object{};
  }
}

}  // namespace hesk::core
