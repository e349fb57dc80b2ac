#pragma once
// The meeting knobs the user changes from the meeting settings ("TOLVANE_MEETING_*" and
// "TOLVANE_WHISPER_*"), kept in "meeting-settings.json" in app data and held in memory for the
// life of the process. A stored value that is not blank wins over the environment variable of
// the same name; otherwise the variable is used, read afresh on every lookup.
//
// Knobs whose names end in "_API_KEY" are credentials: they live in the user's credential store,
// never in the file or in the snapshot the UI reads. A file from an older version that still
// holds one in the clear has it moved into the credential store when it is loaded.
//
// The store is process-wide: made on first use, loaded from the file once, then only written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "platform/credentials/credential_store.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingSettingsFileName = "meeting-settings.json";
// The whisper tool's knobs share this prefix beside the meeting knobs' own.
inline constexpr std::string_view kWhisperKnobPrefix = "TOLVANE_WHISPER_";

// What the process's store is made over.
struct MeetingSettingsSources {
  std::shared_ptr<const core::FolderProvider> folders;  // none: the system's folders
  support::Env env = support::Env::process();
  // None: there is no credential store here, so credential knobs cannot be changed.
  std::shared_ptr<platform::CredentialStore> credentials;
};

// Start-up: the sources the store is made over. Takes effect only before the store's first use
// (false afterwards, when the store already runs over the defaults). Without a call the store
// uses the system folders, the process environment and no credential store.
bool install_meeting_settings(MeetingSettingsSources sources);

// "meeting-settings.json" in the app-data folder; no side effects.
std::filesystem::path meeting_settings_path();

// The knob's effective raw value: for a credential knob a non-blank credential first; then a
// non-blank stored value, exactly as stored; then the environment variable, unchanged (even
// blank) when it is valid Unicode. None when none of them has it.
std::optional<std::string> meeting_setting(std::string_view key);

// The knob trimmed and read as a decimal number (optional sign, fraction, exponent); the default
// when it is unset, does not read, or is not finite as a 32-bit float.
float meeting_setting_f32(std::string_view key, float default_value);

// Sets (the value trimmed) or, for no value or a blank one, clears one knob, then rewrites the
// file whole. Errors: "rejected non-meeting setting key: {key}" (nothing else happens),
// "meeting settings lock poisoned", "failed to write meeting settings: {error}" (nothing changes:
// the settings stay as the file holds them, and a credential goes back to what it was).
support::Result<void> update_meeting_setting(std::string_view key, std::optional<std::string_view> value);

// Every stored pair in key order, credential knobs left out; empty while the lock is poisoned.
std::map<std::string, std::string> meeting_settings_snapshot();

// Whether a knob name names a credential.
bool is_credential_knob(std::string_view key);

// Test hooks. A fresh store over `sources`, not yet loaded, replaces the process's one.
void reset_meeting_settings_for_tests(MeetingSettingsSources sources);
// Poisons the store's lock as a panic while it was held for writing would.
void poison_meeting_settings_lock_for_tests();

}  // namespace hesk::meeting
