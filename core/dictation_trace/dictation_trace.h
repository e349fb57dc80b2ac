#pragma once
// The per-dictation trace: the ordered pipeline stages a dictation went through, the texts they
// read and wrote (redacted, each stored once under a reference), and a summary of outcome flags.
//
//   DictationTrace trace = new_dictation_trace();
//   push_trace_stage(trace, {.stage = "polish", .component = "stt", .function = "polish_text",
//                            .input = raw, .output = polished, .duration_ms = 120});
//   set_trace_metadata(trace, "paste_success", true);
//   support::json::Value body = dictation_trace_to_json(std::move(trace));

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.h"

namespace hesk::core {

struct TraceText {
  std::string hash;         // FNV-1a 64 of `text`, 16 lower-case hex digits
  std::uint64_t chars = 0;  // Unicode scalar values in `text`
  std::uint64_t words = 0;  // runs of non-white-space characters in `text`
  bool redacted = false;    // whether any redaction rule fired when the text was first recorded
  std::string text;         // redacted, lines joined by single line feeds

  bool operator==(const TraceText&) const = default;
};

struct TraceStage {
  std::uint64_t index = 0;
  std::string stage;
  std::string component;
  std::string function;
  std::optional<std::string> input_ref;
  std::optional<std::string> output_ref;
  bool changed = false;  // both texts given and their unredacted bytes differ
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> reason;
  std::optional<std::string> risk;
  support::json::Value metadata;
};

// A plain value owned by one caller at a time.
struct DictationTrace {
  std::uint32_t version = 1;
  std::map<std::string, TraceText> texts;  // by reference, "t_" + hash
  std::vector<TraceStage> stages;
  support::json::Value summary = support::json::Object{};
};

// The argument of push_trace_stage. Texts are the unredacted originals; only their redacted
// forms are kept.
struct TraceStageInput {
  std::string_view stage = {};
  std::string_view component = {};
  std::string_view function = {};
  std::optional<std::string_view> input = std::nullopt;
  std::optional<std::string_view> output = std::nullopt;
  std::optional<std::int64_t> duration_ms = std::nullopt;
  std::optional<std::string_view> reason = std::nullopt;
  std::optional<std::string_view> risk = std::nullopt;
  support::json::Value metadata = nullptr;
};

DictationTrace new_dictation_trace();

// Redacts `text`, stores it unless its reference is already stored (the first entry is kept
// as it is), and returns the reference.
std::string record_trace_text(DictationTrace& trace, std::string_view text);

// Appends one stage; the input text is recorded before the output text.
void push_trace_stage(DictationTrace& trace, TraceStageInput input);

// Sets one member of the summary, replacing an earlier value of the key.
void set_trace_metadata(DictationTrace& trace, std::string_view key, support::json::Value value);

// The trace as JSON; every object in it has its members in ascending byte order of their keys,
// caller-given values included. Never fails: should building fail, an empty object.
support::json::Value dictation_trace_to_json(DictationTrace trace);

}  // namespace hesk::core
