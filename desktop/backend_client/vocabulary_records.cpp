/*
 * Describes how the vocabulary records map to JSON, one descriptor per type that pairs each key
 * with a member. The keys are spelled like the members but are separate strings, so renaming a
 * member leaves the JSON form unchanged.
 */
#include "desktop/backend_client/vocabulary_records.h"

namespace hesk::backend_client {

// The last three keys are defaulted, so a row that lacks them still decodes, while the first five
// must be present.
support::json::RecordDescriptor<VocabRow> VocabRow::describe() {
  namespace json = support::json;
  return json::record("VocabRow", json::field("term", &VocabRow::term), json::field("weight", &VocabRow::weight),
                      json::field("use_count", &VocabRow::use_count), json::field("last_used", &VocabRow::last_used),
                      json::field("source", &VocabRow::source), json::defaulted("meaning", &VocabRow::meaning),
                      json::defaulted("term_type", &VocabRow::term_type),
                      json::defaulted("example_context", &VocabRow::example_context));
}

// The total is read from its own key and is not compared with the number of terms here.
support::json::RecordDescriptor<VocabListResponse> VocabListResponse::describe() {
  namespace json = support::json;
  return json::record("VocabListResponse", json::field("terms", &VocabListResponse::terms),
                      json::field("total", &VocabListResponse::total));
}

// No key has a default, so a row without "active" is refused instead of being read as inactive.
support::json::RecordDescriptor<AliasRow> AliasRow::describe() {
  namespace json = support::json;
  return json::record("AliasRow", json::field("correct_form", &AliasRow::correct_form),
                      json::field("transcript_form", &AliasRow::transcript_form),
                      json::field("use_count", &AliasRow::use_count), json::field("active", &AliasRow::active));
}

// The list sits inside an object under "aliases"; a bare array does not fit this record.
support::json::RecordDescriptor<AliasesResponse> AliasesResponse::describe() {
  namespace json = support::json;
  return json::record("AliasesResponse", json::field("aliases", &AliasesResponse::aliases));
}

support::json::RecordDescriptor<QueuedTermResponse> QueuedTermResponse::describe() {
  namespace json = support::json;
  return json::record("QueuedTermResponse", json::field("term", &QueuedTermResponse::term),
                      json::field("sighting_count", &QueuedTermResponse::sighting_count),
                      json::field("k", &QueuedTermResponse::k));
}

// All three keys are required, so an entry without its correction count is an error and does not
// pass as 0.
support::json::RecordDescriptor<NegativeTermResponse> NegativeTermResponse::describe() {
  namespace json = support::json;
  return json::record("NegativeTermResponse", json::field("term", &NegativeTermResponse::term),
                      json::field("wrong_replacement", &NegativeTermResponse::wrong_replacement),
                      json::field("correction_count", &NegativeTermResponse::correction_count));
}

// The recording id is a plain field like the other three, so an entry that has none does not
// decode.
support::json::RecordDescriptor<AmbiguousTermResponse> AmbiguousTermResponse::describe() {
  namespace json = support::json;
  return json::record("AmbiguousTermResponse", json::field("original", &AmbiguousTermResponse::original),
                      json::field("corrected", &AmbiguousTermResponse::corrected),
                      json::field("context", &AmbiguousTermResponse::context),
                      json::field("recording_id", &AmbiguousTermResponse::recording_id));
}

}  // namespace hesk::backend_client
