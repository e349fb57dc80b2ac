#pragma once
// The object a language model is asked to answer with when it writes a digest. Read leniently,
// so a partial answer still reads: every key may be missing and each single text may be null. A
// list given as null is still a wrong type; only a missing list counts as empty. Only ever read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct DigestThemePayload {
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::vector<std::string> meetings;

  bool operator==(const DigestThemePayload&) const = default;

  static support::json::RecordDescriptor<DigestThemePayload> describe();
};

struct DigestDecisionPayload {
  std::optional<std::string> text;
  std::optional<std::string> meeting;
  std::optional<std::string> date;

  bool operator==(const DigestDecisionPayload&) const = default;

  static support::json::RecordDescriptor<DigestDecisionPayload> describe();
};

struct DigestActionPayload {
  std::optional<std::string> title;
  std::optional<std::string> owner;
  std::optional<std::string> meeting;
  std::optional<std::string> date;

  bool operator==(const DigestActionPayload&) const = default;

  static support::json::RecordDescriptor<DigestActionPayload> describe();
};

struct DigestPayload {
  std::optional<std::string> title;
  std::optional<std::string> executive_summary;
  std::vector<DigestThemePayload> themes;
  std::vector<DigestDecisionPayload> decisions;
  std::vector<DigestActionPayload> action_items;
  std::vector<std::string> trends;
  std::vector<std::string> open_items;

  bool operator==(const DigestPayload&) const = default;

  static support::json::RecordDescriptor<DigestPayload> describe();
};

// The answer from the JSON object cut out of the model's reply; errors are the reader's message.
support::Result<DigestPayload> read_digest_payload(std::string_view text);

}  // namespace hesk::meeting
