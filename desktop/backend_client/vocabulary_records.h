#pragma once
// The backend's vocabulary records: the term list and the alias list, handed to the user
// interface unchanged, and the three term outcomes that arrive inside an edit classification.
//
// Every record of the backend reads strictly: keys exactly, undeclared keys skipped, a declared
// key twice fails, a value of the wrong JSON type fails (1 is no flag, 3.0 no integer), and the
// array form lists the values in declared order. Optional texts take null as no value; a
// defaulted text takes null as no value too, every other defaulted type fails on null. Written
// for the user interface, every key comes out in declared order, a missing text as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace hesk::backend_client {

struct VocabRow {
  std::string term;
  double weight = 0.0;
  std::int64_t use_count = 0;
  std::int64_t last_used = 0;  // milliseconds since the Unix epoch
  std::string source;          // "manual", "starred", anything else: learned
  std::optional<std::string> meaning;
  std::optional<std::string> term_type;
  std::optional<std::string> example_context;

  friend bool operator==(const VocabRow&, const VocabRow&) = default;
  static support::json::RecordDescriptor<VocabRow> describe() {
    namespace json = support::json;
    return json::record("VocabRow", json::field("term", &VocabRow::term), json::field("weight", &VocabRow::weight),
                        json::field("use_count", &VocabRow::use_count), json::field("last_used", &VocabRow::last_used),
                        json::field("source", &VocabRow::source), json::defaulted("meaning", &VocabRow::meaning),
                        json::defaulted("term_type", &VocabRow::term_type),
                        json::defaulted("example_context", &VocabRow::example_context));
  }
};

struct VocabListResponse {
  std::vector<VocabRow> terms;
  std::int64_t total = 0;

  friend bool operator==(const VocabListResponse&, const VocabListResponse&) = default;
  static support::json::RecordDescriptor<VocabListResponse> describe() {
    namespace json = support::json;
    return json::record("VocabListResponse", json::field("terms", &VocabListResponse::terms),
                        json::field("total", &VocabListResponse::total));
  }
};

struct AliasRow {
  std::string correct_form;
  std::string transcript_form;
  std::int64_t use_count = 0;
  bool active = false;

  friend bool operator==(const AliasRow&, const AliasRow&) = default;
  static support::json::RecordDescriptor<AliasRow> describe() {
    namespace json = support::json;
    return json::record("AliasRow", json::field("correct_form", &AliasRow::correct_form),
                        json::field("transcript_form", &AliasRow::transcript_form),
                        json::field("use_count", &AliasRow::use_count), json::field("active", &AliasRow::active));
  }
};

struct AliasesResponse {
  std::vector<AliasRow> aliases;

  friend bool operator==(const AliasesResponse&, const AliasesResponse&) = default;
  static support::json::RecordDescriptor<AliasesResponse> describe() {
    namespace json = support::json;
    return json::record("AliasesResponse", json::field("aliases", &AliasesResponse::aliases));
  }
};

// A term seen in corrections but not learned yet; `k - sighting_count` sightings remain.
struct QueuedTermResponse {
  std::string term;
  std::int64_t sighting_count = 0;
  std::int64_t k = 0;

  friend bool operator==(const QueuedTermResponse&, const QueuedTermResponse&) = default;
  static support::json::RecordDescriptor<QueuedTermResponse> describe() {
    namespace json = support::json;
    return json::record("QueuedTermResponse", json::field("term", &QueuedTermResponse::term),
                        json::field("sighting_count", &QueuedTermResponse::sighting_count),
                        json::field("k", &QueuedTermResponse::k));
  }
};

// A replacement the system applied and the user's edit reversed.
struct NegativeTermResponse {
  std::string term;
  std::string wrong_replacement;
  std::int64_t correction_count = 0;

  friend bool operator==(const NegativeTermResponse&, const NegativeTermResponse&) = default;
  static support::json::RecordDescriptor<NegativeTermResponse> describe() {
    namespace json = support::json;
    return json::record("NegativeTermResponse", json::field("term", &NegativeTermResponse::term),
                        json::field("wrong_replacement", &NegativeTermResponse::wrong_replacement),
                        json::field("correction_count", &NegativeTermResponse::correction_count));
  }
};

// A correction whose learning waits for the user's confirmation.
struct AmbiguousTermResponse {
  std::string original;
  std::string corrected;
  std::string context;
  std::string recording_id;

  friend bool operator==(const AmbiguousTermResponse&, const AmbiguousTermResponse&) = default;
  static support::json::RecordDescriptor<AmbiguousTermResponse> describe() {
    namespace json = support::json;
    return json::record("AmbiguousTermResponse", json::field("original", &AmbiguousTermResponse::original),
                        json::field("corrected", &AmbiguousTermResponse::corrected),
                        json::field("context", &AmbiguousTermResponse::context),
                        json::field("recording_id", &AmbiguousTermResponse::recording_id));
  }
};

}  // namespace hesk::backend_client
