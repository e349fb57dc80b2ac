/*
 * Reads a language model's digest answer into structs that tolerate gaps. The describe() methods
 * choose the leniency key by key: optional() for single texts, defaulted() for lists.
 * read_digest_payload decodes the whole tree through them in one call, so one wrong type deep
 * inside fails the entire answer.
 */
#include "desktop/meeting/model/digest_payload.h"

namespace hesk::meeting {

support::json::RecordDescriptor<DigestThemePayload> DigestThemePayload::describe() {
  namespace json = support::json;
  using T = DigestThemePayload;
  // A theme without "meetings" gets an empty list, but "meetings": null is an error, whereas
  // "title": null simply leaves the title unset.
  return json::record("DigestThemePayload", json::optional("title", &T::title), json::optional("detail", &T::detail),
                      json::defaulted("meetings", &T::meetings));
}

support::json::RecordDescriptor<DigestDecisionPayload> DigestDecisionPayload::describe() {
  namespace json = support::json;
  using D = DigestDecisionPayload;
  return json::record("DigestDecisionPayload", json::optional("text", &D::text), json::optional("meeting", &D::meeting),
                      json::optional("date", &D::date));
}

support::json::RecordDescriptor<DigestActionPayload> DigestActionPayload::describe() {
  namespace json = support::json;
  using A = DigestActionPayload;
  return json::record("DigestActionPayload", json::optional("title", &A::title), json::optional("owner", &A::owner),
                      json::optional("meeting", &A::meeting), json::optional("date", &A::date));
}

support::json::RecordDescriptor<DigestPayload> DigestPayload::describe() {
  namespace json = support::json;
  using P = DigestPayload;
  // Nothing here is required, so {} decodes successfully to a payload with no title and empty
  // lists. Success therefore says nothing about whether the answer has content.
  return json::record("DigestPayload", json::optional("title", &P::title),
                      json::optional("executive_summary", &P::executive_summary), json::defaulted("themes", &P::themes),
                      json::defaulted("decisions", &P::decisions), json::defaulted("action_items", &P::action_items),
                      json::defaulted("trends", &P::trends), json::defaulted("open_items", &P::open_items));
}

support::Result<DigestPayload> read_digest_payload(std::string_view text) {
  auto payload = support::json::decode<DigestPayload>(text);
  // Fails with the reader's message alone; the parts that did decode are dropped.
  if (!payload) return std::unexpected(payload.error().text());
  return std::move(*payload);
}

}  // namespace hesk::meeting
