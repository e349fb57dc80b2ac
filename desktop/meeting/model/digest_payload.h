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

  static support::json::RecordDescriptor<DigestThemePayload> describe() {
    namespace json = support::json;
    using T = DigestThemePayload;
    return json::record("DigestThemePayload", json::optional("title", &T::title), json::optional("detail", &T::detail),
                        json::defaulted("meetings", &T::meetings));
  }
};

struct DigestDecisionPayload {
  std::optional<std::string> text;
  std::optional<std::string> meeting;
  std::optional<std::string> date;

  bool operator==(const DigestDecisionPayload&) const = default;

  static support::json::RecordDescriptor<DigestDecisionPayload> describe() {
    namespace json = support::json;
    using D = DigestDecisionPayload;
    return json::record("DigestDecisionPayload", json::optional("text", &D::text),
                        json::optional("meeting", &D::meeting), json::optional("date", &D::date));
  }
};

struct DigestActionPayload {
  std::optional<std::string> title;
  std::optional<std::string> owner;
  std::optional<std::string> meeting;
  std::optional<std::string> date;

  bool operator==(const DigestActionPayload&) const = default;

  static support::json::RecordDescriptor<DigestActionPayload> describe() {
    namespace json = support::json;
    using A = DigestActionPayload;
    return json::record("DigestActionPayload", json::optional("title", &A::title), json::optional("owner", &A::owner),
                        json::optional("meeting", &A::meeting), json::optional("date", &A::date));
  }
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

  static support::json::RecordDescriptor<DigestPayload> describe() {
    namespace json = support::json;
    using P = DigestPayload;
    return json::record("DigestPayload", json::optional("title", &P::title),
                        json::optional("executive_summary", &P::executive_summary),
                        json::defaulted("themes", &P::themes), json::defaulted("decisions", &P::decisions),
                        json::defaulted("action_items", &P::action_items), json::defaulted("trends", &P::trends),
                        json::defaulted("open_items", &P::open_items));
  }
};

// The answer from the JSON object cut out of the model's reply; errors are the reader's message.
support::Result<DigestPayload> read_digest_payload(std::string_view text);

}  // namespace hesk::meeting
