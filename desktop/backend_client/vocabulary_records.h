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
  static support::json::RecordDescriptor<VocabRow> describe();
};

struct VocabListResponse {
  std::vector<VocabRow> terms;
  std::int64_t total = 0;

  friend bool operator==(const VocabListResponse&, const VocabListResponse&) = default;
  static support::json::RecordDescriptor<VocabListResponse> describe();
};

struct AliasRow {
  std::string correct_form;
  std::string transcript_form;
  std::int64_t use_count = 0;
  bool active = false;

  friend bool operator==(const AliasRow&, const AliasRow&) = default;
  static support::json::RecordDescriptor<AliasRow> describe();
};

struct AliasesResponse {
  std::vector<AliasRow> aliases;

  friend bool operator==(const AliasesResponse&, const AliasesResponse&) = default;
  static support::json::RecordDescriptor<AliasesResponse> describe();
};

// A term seen in corrections but not learned yet; `k - sighting_count` sightings remain.
struct QueuedTermResponse {
  std::string term;
  std::int64_t sighting_count = 0;
  std::int64_t k = 0;

  friend bool operator==(const QueuedTermResponse&, const QueuedTermResponse&) = default;
  static support::json::RecordDescriptor<QueuedTermResponse> describe();
};

// A replacement the system applied and the user's edit reversed.
struct NegativeTermResponse {
  std::string term;
  std::string wrong_replacement;
  std::int64_t correction_count = 0;

  friend bool operator==(const NegativeTermResponse&, const NegativeTermResponse&) = default;
  static support::json::RecordDescriptor<NegativeTermResponse> describe();
};

// A correction whose learning waits for the user's confirmation.
struct AmbiguousTermResponse {
  std::string original;
  std::string corrected;
  std::string context;
  std::string recording_id;

  friend bool operator==(const AmbiguousTermResponse&, const AmbiguousTermResponse&) = default;
  static support::json::RecordDescriptor<AmbiguousTermResponse> describe();
};

}  // namespace hesk::backend_client
