#pragma once
// The user's polishing preferences, kept by the backend: the whole record, its partial update,
// and the two requests that read and change it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::backend_client {

// The backend's record. Read from an object (any key order, unknown keys skipped, a key twice
// fails) or from an array of the values in declared order, the first ten required (the fourth
// may be null) and the rest defaulting from the end. Null only where the type allows it, also
// for the keys with a default. Written for the user interface with all 18 keys in order.
struct Preferences {
  std::string user_id;
  std::string selected_model;
  std::string tone_preset;
  std::optional<std::string> custom_prompt;
  std::string language;
  std::string output_language;  // defaults to the empty text
  bool auto_paste = false;
  bool edit_capture = false;
  std::string polish_text_hotkey;
  std::string record_hotkey;
  bool learning_enabled = true;
  bool server_runtime_enabled = false;
  bool server_audio_runtime_enabled = false;
  // The user's own service keys: never logged in the clear (key_redaction.h), never built in.
  std::optional<std::string> gemini_api_key;
  std::optional<std::string> gateway_api_key;
  std::optional<std::string> groq_api_key;
  std::optional<std::string> deepinfra_api_key;
  std::string llm_provider = "gateway";

  friend bool operator==(const Preferences&, const Preferences&) = default;
  static support::json::RecordDescriptor<Preferences> describe();
};

// A service key in an update: left alone, cleared (sent as null), or set.
struct KeyUpdate {
  enum class Kind { Unset, Cleared, Set };
  Kind kind = Kind::Unset;
  std::string value;

  static KeyUpdate cleared() { return {Kind::Cleared, {}}; }
  static KeyUpdate set(std::string value) { return {Kind::Set, std::move(value)}; }
  friend bool operator==(const KeyUpdate&, const KeyUpdate&) = default;
};

// The partial update: every field of Preferences but user_id, each left unset unless given.
struct PrefsUpdate {
  std::optional<std::string> selected_model;
  std::optional<std::string> tone_preset;
  std::optional<std::string> custom_prompt;
  std::optional<std::string> language;
  std::optional<std::string> output_language;
  std::optional<bool> auto_paste;
  std::optional<bool> edit_capture;
  std::optional<std::string> polish_text_hotkey;
  std::optional<std::string> record_hotkey;
  std::optional<bool> learning_enabled;
  std::optional<bool> server_runtime_enabled;
  std::optional<bool> server_audio_runtime_enabled;
  KeyUpdate gateway_api_key;
  KeyUpdate gemini_api_key;
  KeyUpdate groq_api_key;
  KeyUpdate deepinfra_api_key;
  std::optional<std::string> llm_provider;

  friend bool operator==(const PrefsUpdate&, const PrefsUpdate&) = default;
};

// The request body: a compact object of only the fields set or cleared, in declared order (the
// gateway key before the gemini key), a cleared key as null; "{}" when nothing is set.
std::string prefs_update_json(const PrefsUpdate& update);

// The user interface's `update` argument: an object (unknown keys, user_id among them,
// skipped; null leaves a field unset but clears a service key) or an array of exactly the 17
// values in order, with the same meaning of null. A value of the wrong type fails.
support::Result<PrefsUpdate> prefs_update_from_json(const support::json::Value& value);

// GET "/v1/preferences", no time-out; the status is not tested. Errors: "get prefs failed: {}",
// "parse prefs failed: {}". Logs nothing.
support::Result<Preferences> fetch_preferences(const support::http::HttpClient& client,
                                               const BackendEndpoint& endpoint);

// PATCH "/v1/preferences" with the update, no time-out; the reply, whatever its status, must
// be the whole record. Logs the request and the reply at info level, both with the service keys
// masked. Errors: "patch prefs failed: {}" when no answer came; "parse prefs failed: {reader's
// description} — raw: {the masked reply, cut to 200 bytes at a character boundary}".
support::Result<Preferences> patch_prefs(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                         const PrefsUpdate& update);

}  // namespace hesk::backend_client
