#pragma once
// The speech-setup policy: for the machine the program runs on, whether dictation goes to the
// cloud service or must run on the device, and which local model (if any) is recommended. It is
// computed once per process. The preference normalisation maps the three speech fields of the
// preferences onto what the policy allows, so a stale stored value never reaches dictation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "core/prefs/desktop_prefs.h"
#include "support/base/result.h"
#include "support/json/enum.h"
#include "support/json/record.h"

namespace hesk::stt {

enum class SttSetupKind : std::uint8_t { CloudLocked = 0, LocalRequired = 1 };

inline support::json::EnumNames<SttSetupKind> describe_enum(SttSetupKind) {
  return {"SttSetupKind",
          {{SttSetupKind::CloudLocked, "cloud_locked"}, {SttSetupKind::LocalRequired, "local_required"}}};
}

// "cloud_locked" or "local_required", as the policy and the model inventory write it.
std::string_view stt_setup_kind_text(SttSetupKind kind);

// Preference values the policy reads and writes.
inline constexpr std::string_view kCloudWhisperStt = "cloud-deepinfra-whisper-v3-turbo";
inline constexpr std::string_view kRetiredCloudNemotronStt = "cloud-nemotron-3.5";
inline constexpr std::string_view kLocalStt = "local";

// The operating-system family and processor group this build reports. The group is the one
// every machine outside the Intel Mac case falls in; the front end tells only that case apart.
inline constexpr std::string_view kPolicyPlatform = "linux";
inline constexpr std::string_view kPolicyCpuFamily = "windows_or_other";

struct SttSetupPolicy {
  std::string platform;
  std::string cpu_family;
  std::uint64_t total_memory_bytes = 0;
  SttSetupKind setup_kind = SttSetupKind::CloudLocked;
  std::optional<std::string> local_model;
  std::optional<std::string> local_model_name;
  std::optional<std::string> local_model_size_hint;

  bool operator==(const SttSetupPolicy&) const = default;
  // Written with every key, absent values as null.
  static support::json::RecordDescriptor<SttSetupPolicy> describe();
};

// The policy for a machine with this much memory. Every machine gets the cloud path and no
// recommended local model; no setting changes that.
SttSetupPolicy build_stt_setup_policy(std::uint64_t total_memory_bytes);

// The process's policy, computed on the first call (concurrent first callers wait for it) and
// never again.
const SttSetupPolicy& init_stt_setup_policy();

// A copy of `prefs` with its speech fields normalised under `policy`; nothing is written.
// Normalising a normalised record changes nothing.
core::DesktopPrefs normalize_stt_prefs(core::DesktopPrefs prefs, const SttSetupPolicy& policy);
core::DesktopPrefs normalize_stt_prefs(core::DesktopPrefs prefs);

// Loads the preferences, normalises them and saves them only when a speech field changed (then
// logs one line). Fails only when that save fails, with the save's sentence; the file then keeps
// its previous content.
support::Result<core::DesktopPrefs> normalize_saved_stt_prefs(const core::FolderProvider& folders,
                                                              const SttSetupPolicy& policy);
support::Result<core::DesktopPrefs> normalize_saved_stt_prefs(const core::FolderProvider& folders);

// Whether dictation goes to the cloud whisper service: always under a cloud-locked policy,
// otherwise when the stored dictation route names it.
bool cloud_whisper_selected(const core::FolderProvider& folders, const SttSetupPolicy& policy);
bool cloud_whisper_selected(const core::FolderProvider& folders);

}  // namespace hesk::stt
