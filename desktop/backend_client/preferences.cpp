/*
 * Reads and changes the user's preferences over HTTP, and converts a partial update between the
 * user interface's JSON, PrefsUpdate and the request body. One table of fields drives both
 * directions of that conversion, so its order sets the order of the keys written and the meaning
 * of each array position. A change is serialized through the table, sent, and answered with the
 * whole record, which is decoded by the descriptor. Reply text and reader descriptions pass
 * through the redaction functions before they enter a log line or an error.
 */
#include "desktop/backend_client/preferences.h"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "desktop/backend_client/key_redaction.h"
#include "desktop/backend_client/log_target.h"
#include "desktop/backend_client/request.h"
#include "support/base/result.h"
#include "support/base/text.h"
#include "support/http/status.h"
#include "support/log/log.h"

namespace hesk::backend_client {

// The order here is the order of the array form, so an entry inserted in the middle shifts the
// meaning of all later positions. An array of ten values ends at record_hotkey and leaves
// learning_enabled true and llm_provider "gateway".
support::json::RecordDescriptor<Preferences> Preferences::describe() {
  namespace json = support::json;
  using R = Preferences;
  // The service keys are "defaulted" rather than optional so that the array form may end
  // before them; absent and null read as none either way.
  return json::record(
      "Preferences", json::field("user_id", &R::user_id), json::field("selected_model", &R::selected_model),
      json::field("tone_preset", &R::tone_preset), json::optional("custom_prompt", &R::custom_prompt),
      json::field("language", &R::language), json::defaulted("output_language", &R::output_language, ""),
      json::field("auto_paste", &R::auto_paste), json::field("edit_capture", &R::edit_capture),
      json::field("polish_text_hotkey", &R::polish_text_hotkey), json::field("record_hotkey", &R::record_hotkey),
      json::defaulted("learning_enabled", &R::learning_enabled, true),
      json::defaulted("server_runtime_enabled", &R::server_runtime_enabled, false),
      json::defaulted("server_audio_runtime_enabled", &R::server_audio_runtime_enabled, false),
      json::defaulted("gemini_api_key", &R::gemini_api_key, std::optional<std::string>()),
      json::defaulted("gateway_api_key", &R::gateway_api_key, std::optional<std::string>()),
      json::defaulted("groq_api_key", &R::groq_api_key, std::optional<std::string>()),
      json::defaulted("deepinfra_api_key", &R::deepinfra_api_key, std::optional<std::string>()),
      json::defaulted("llm_provider", &R::llm_provider, "gateway"));
}

namespace {

using support::http::Method;
using support::json::Object;
using support::json::Value;

// Longest excerpt of an unreadable reply in the error text.
constexpr std::size_t kRawExcerptBytes = 200;

// One field of the update: its key, how it is written, and how it is read from one JSON value
// (false for a value of the wrong type).
struct UpdateField {
  // A view, also captured by the writer; the text behind it must outlive the table, as the string
  // literals in update_fields do.
  std::string_view key;
  std::function<void(const PrefsUpdate&, Object&)> write;
  std::function<bool(const Value&, PrefsUpdate&)> read;
};

// Builds the entry for a field with two states, given or not. T must be bool or std::string: the
// reader treats whatever is not bool as text, so another type needs a branch of its own.
template <typename T>
UpdateField plain(std::string_view key, std::optional<T> PrefsUpdate::*member) {
  return {key,
          [key, member](const PrefsUpdate& update, Object& out) {
            // Tests whether a value is present, not what it is: an auto_paste of false is written.
            // Keys in the table are distinct and the object starts empty, so no key is added
            // twice.
            if (update.*member) out.append_unchecked(std::string(key), Value(*(update.*member)));
          },
          [member](const Value& value, PrefsUpdate& update) {
            if (value.is_null()) return true;  // null leaves the field unset
            // Has to be if constexpr: the two branches assign different types, and with an
            // ordinary if both would have to compile for each T.
            if constexpr (std::is_same_v<T, bool>) {
              if (!value.is_bool()) return false;
              update.*member = *value.as_bool();
            } else {
              if (!value.is_string()) return false;
              update.*member = *value.get_string();
            }
            return true;
          }};
}

// Builds the entry for a field with three states, where null is a command to clear and only a
// missing key means leave alone.
UpdateField service_key(std::string_view key, KeyUpdate PrefsUpdate::*member) {
  return {key,
          [key, member](const PrefsUpdate& update, Object& out) {
            const KeyUpdate& field = update.*member;
            // Unset matches neither test, so the key stays out of the body.
            if (field.kind == KeyUpdate::Kind::Cleared) out.append_unchecked(std::string(key), Value());
            if (field.kind == KeyUpdate::Kind::Set) out.append_unchecked(std::string(key), Value(field.value));
          },
          [member](const Value& value, PrefsUpdate& update) {
            if (value.is_null()) {
              update.*member = KeyUpdate::cleared();
              return true;
            }
            if (!value.is_string()) return false;
            // An empty string counts as Set with an empty value, not as Cleared.
            update.*member = KeyUpdate::set(*value.get_string());
            return true;
          }};
}

// Built once, on the first call, and shared from then on. The gateway key comes before the gemini
// key here, but after it in Preferences::describe, so an array of the record with user_id dropped
// is not a valid update array: the two keys would be swapped.
const std::vector<UpdateField>& update_fields() {
  using U = PrefsUpdate;
  static const std::vector<UpdateField> fields = {
      plain("selected_model", &U::selected_model),
      plain("tone_preset", &U::tone_preset),
      plain("custom_prompt", &U::custom_prompt),
      plain("language", &U::language),
      plain("output_language", &U::output_language),
      plain("auto_paste", &U::auto_paste),
      plain("edit_capture", &U::edit_capture),
      plain("polish_text_hotkey", &U::polish_text_hotkey),
      plain("record_hotkey", &U::record_hotkey),
      plain("learning_enabled", &U::learning_enabled),
      plain("server_runtime_enabled", &U::server_runtime_enabled),
      plain("server_audio_runtime_enabled", &U::server_audio_runtime_enabled),
      service_key("gateway_api_key", &U::gateway_api_key),
      service_key("gemini_api_key", &U::gemini_api_key),
      service_key("groq_api_key", &U::groq_api_key),
      service_key("deepinfra_api_key", &U::deepinfra_api_key),
      plain("llm_provider", &U::llm_provider),
  };
  return fields;
}

// The reply's status as the reply log line writes it: "200 OK", or only the placeholder for a
// code without a reason phrase.
std::string logged_status(int status) {
  auto reason = support::http::standard_reason(status);
  // The number is lost in this case; the log line shows the placeholder alone.
  if (!reason) return std::string(support::http::kUnknownStatusReason);
  return fmt::format("{} {}", status, *reason);
}

// Names the key and leaves out the value, which may be a service key.
std::string wrong_type(std::string_view key) { return fmt::format("invalid type for `{}` in preferences update", key); }

}  // namespace

// An update with auto_paste false and groq_api_key cleared gives
// {"auto_paste":false,"groq_api_key":null}. Keys that are set appear in the clear, so the result
// must be masked before it is logged.
std::string prefs_update_json(const PrefsUpdate& update) {
  Object out;
  for (const UpdateField& field : update_fields()) field.write(update, out);
  return Value(std::move(out)).dump();
}

support::Result<PrefsUpdate> prefs_update_from_json(const Value& value) {
  const auto& fields = update_fields();
  PrefsUpdate update;
  if (const Object* object = value.get_object()) {
    // Walks the table, not the object, so unknown keys are never looked at, and of several wrong
    // values the first in table order is the one reported. A failure discards the fields read so
    // far.
    for (const UpdateField& field : fields) {
      const Value* member = object->find(field.key);
      if (member != nullptr && !field.read(*member, update)) return std::unexpected(wrong_type(field.key));
    }
    return update;
  }
  if (const auto* array = value.get_array()) {
    // Must come before the loop, which indexes the array by table position. With 16 values the
    // error reads "invalid length 16, expected a preferences update with 17 elements".
    if (array->size() != fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected a preferences update with {} elements",
                                         array->size(), fields.size()));
    }
    // Position alone picks the field: null at index 0 leaves selected_model unset, while null at
    // index 12 clears gateway_api_key.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].read((*array)[i], update)) return std::unexpected(wrong_type(fields[i].key));
    }
    return update;
  }
  // Reached by null, a bool, a number or a string at the top level.
  return std::unexpected(std::string("invalid type: expected a preferences update object"));
}

support::Result<Preferences> fetch_preferences(const support::http::HttpClient& client,
                                               const BackendEndpoint& endpoint) {
  TRY_ASSIGN(auto reply, read_from_backend(client, backend_request(Method::Get, endpoint, "/v1/preferences"),
                                           "get prefs", "parse prefs failed: "));
  auto prefs = support::json::decode<Preferences>(reply.body);
  // The reader may quote a value from the reply, and that value may be a key, so its description
  // is masked first.
  if (!prefs) return std::unexpected("parse prefs failed: " + redact_reader_description(prefs.error().text()));
  return std::move(*prefs);
}

support::Result<Preferences> patch_prefs(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                         const PrefsUpdate& update) {
  // Used for the log line only; the request gets the endpoint and the path separately.
  const std::string url = endpoint.base_url + "/v1/preferences";
  const std::string body = prefs_update_json(update);
  support::log::info(kLogTarget,
                     [&] { return fmt::format("[patch_prefs] → PATCH {}  body={}", url, redact_api_keys_json(body)); });

  auto request = backend_request(Method::Patch, endpoint, "/v1/preferences");
  // The body goes out with the real keys; masking applies to the logged copy alone.
  request.json_text(body);
  TRY_ASSIGN(auto reply, send_for_reply(client, request, "patch prefs"));
  // A body that failed while being read counts as empty, so a partial record is never decoded; the
  // decode below then fails.
  const std::string text = reply.body_failure ? std::string() : std::move(reply.response.body);
  support::log::info(kLogTarget, [&] {
    return fmt::format("[patch_prefs] ← {}  body={}", logged_status(reply.response.status),
                       redact_preferences_text(text));
  });

  // An error status is not singled out: its body fails here unless it is a whole record, and the
  // masked excerpt then shows what the backend said.
  auto prefs = support::json::decode<Preferences>(text);
  if (!prefs) {
    // Masking comes before the cut. A cut array would no longer parse as JSON, and its strings,
    // having no key names beside them, would then go unmasked.
    return std::unexpected(fmt::format("parse prefs failed: {} — raw: {}",
                                       redact_reader_description(prefs.error().text()),
                                       support::cut_to_bytes(redact_preferences_text(text), kRawExcerptBytes)));
  }
  return std::move(*prefs);
}

}  // namespace hesk::backend_client
