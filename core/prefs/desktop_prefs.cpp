/*
 * Maps the desktop preferences to and from JSON and supplies their defaults. One record
 * description serves decoding from text, decoding from a parsed value and encoding, so a field's
 * key and default are stated once for all three. Key lookup and the renaming of retired speech
 * choices are separate helpers that the decoders here don't call.
 */
#include "core/prefs/desktop_prefs.h"

#include <array>

namespace hesk::core {

namespace json = support::json;

namespace {

// Repeats the keys of describe() in the same order. A field added there also needs an entry and a
// larger size here, or match_desktop_prefs_field won't find it.
constexpr std::array<std::string_view, 9> kFieldNames = {
    "sentry_disabled",         "update_channel", "message_polish_mode", "launch_at_login",           "beta_mode",
    "browser_context_enabled", "dictation_stt",  "local_stt_model",     "local_stt_compat_override",
};

}  // namespace

std::string default_update_channel() { return "stable"; }
std::string default_dictation_stt() { return "local"; }
std::string default_local_stt_model() { return "oriserve"; }

json::RecordDescriptor<DesktopPrefs> DesktopPrefs::describe() {
  return json::record("DesktopPrefs", json::defaulted("sentry_disabled", &DesktopPrefs::sentry_disabled, false),
                      json::defaulted("update_channel", &DesktopPrefs::update_channel, default_update_channel()),
                      json::defaulted("message_polish_mode", &DesktopPrefs::message_polish_mode, false),
                      json::defaulted("launch_at_login", &DesktopPrefs::launch_at_login, false),
                      json::defaulted("beta_mode", &DesktopPrefs::beta_mode, false),
                      json::defaulted("browser_context_enabled", &DesktopPrefs::browser_context_enabled, false),
                      json::defaulted("dictation_stt", &DesktopPrefs::dictation_stt, default_dictation_stt()),
                      json::defaulted("local_stt_model", &DesktopPrefs::local_stt_model, default_local_stt_model()),
                      json::defaulted("local_stt_compat_override", &DesktopPrefs::local_stt_compat_override,
                                      std::optional<std::string>()));
}

DesktopPrefs default_desktop_prefs() { return DesktopPrefs{}; }

// The comparison is exact. beta_mode gives 4, and an unknown key gives 9, one past the last index,
// so check the result before using it as an index.
std::size_t match_desktop_prefs_field(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return kFieldNames.size();
}

std::expected<DesktopPrefs, json::Error> decode_desktop_prefs(std::string_view text) {
  return json::decode<DesktopPrefs>(text);
}

std::expected<DesktopPrefs, json::Error> desktop_prefs_from_value(const json::Value& value) {
  return json::decode<DesktopPrefs>(value);
}

std::string encode_desktop_prefs(const DesktopPrefs& prefs) {
  return json::encode(prefs, json::Style::pretty, json::Order::declared);
}

// Values not listed pass through unchanged, including the replacements, so applying this twice
// gives the same result as once.
std::string upgrade_retired_dictation_stt(std::string value) {
  if (value == "cloud-nemotron-3.5") return "cloud-deepinfra-whisper-v3-turbo";
  if (value == "hosted" || value == "cloud-whisper-large-v3") return "local";
  return value;
}

}  // namespace hesk::core
