#pragma once
// The desktop program's local preferences record and its JSON form.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/error.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::core {

std::string default_update_channel();
std::string default_dictation_stt();
std::string default_local_stt_model();

struct DesktopPrefs {
  bool sentry_disabled = false;
  std::string update_channel = default_update_channel();
  bool message_polish_mode = false;
  bool launch_at_login = false;
  bool beta_mode = false;
  bool browser_context_enabled = false;
  std::string dictation_stt = default_dictation_stt();
  std::string local_stt_model = default_local_stt_model();
  std::optional<std::string> local_stt_compat_override;  // written as null when absent

  bool operator==(const DesktopPrefs&) const = default;

  // Every member may be missing (object) or cut off at the end (array); unknown keys are
  // skipped; a duplicate key, a wrong type or a null text fails the whole record.
  static support::json::RecordDescriptor<DesktopPrefs> describe();
};

DesktopPrefs default_desktop_prefs();

// The member number (0 to 8, in declaration order) of a JSON key, or 9 for any other key.
std::size_t match_desktop_prefs_field(std::string_view key);

// Decodes preferences from JSON text, or from the object the settings page sends.
std::expected<DesktopPrefs, support::json::Error> decode_desktop_prefs(std::string_view text);
std::expected<DesktopPrefs, support::json::Error> desktop_prefs_from_value(const support::json::Value& value);

// The file form: two-space indentation, members in declaration order, no final line end.
std::string encode_desktop_prefs(const DesktopPrefs& prefs);

// Routes of dictation that are no longer offered become their successors; any other value is
// kept as it is.
std::string upgrade_retired_dictation_stt(std::string value);

}  // namespace hesk::core
