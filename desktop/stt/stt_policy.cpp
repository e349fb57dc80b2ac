/*
 * Builds the speech-setup policy and fits the stored speech preferences to it. The overloads
 * without a policy argument pass the process-wide one to the overloads that take one. The builder
 * here makes only cloud-locked policies, so the rest of the normalisation runs only for a policy
 * put together elsewhere. Saved preferences go through load, normalise, compare and, on a
 * difference, save.
 */
#include "desktop/stt/stt_policy.h"

#include "core/prefs/prefs_file.h"
#include "desktop/stt/detail/total_memory.h"
#include "desktop/stt/local_models.h"
#include "support/log/log.h"

namespace hesk::stt {

namespace json = support::json;

namespace {

constexpr std::string_view kLogTarget = "hesk_desktop::stt_policy";

// Covers the three fields that normalisation may change. If it ever changes another one, that
// field belongs here too, or the change would be returned without being saved.
bool same_speech_fields(const core::DesktopPrefs& a, const core::DesktopPrefs& b) {
  return a.dictation_stt == b.dictation_stt && a.local_stt_model == b.local_stt_model &&
         a.local_stt_compat_override == b.local_stt_compat_override;
}

}  // namespace

std::string_view stt_setup_kind_text(SttSetupKind kind) {
  return kind == SttSetupKind::LocalRequired ? "local_required" : "cloud_locked";
}

json::RecordDescriptor<SttSetupPolicy> SttSetupPolicy::describe() {
  return json::record("SttSetupPolicy", json::field("platform", &SttSetupPolicy::platform),
                      json::field("cpu_family", &SttSetupPolicy::cpu_family),
                      json::field("total_memory_bytes", &SttSetupPolicy::total_memory_bytes),
                      json::field("setup_kind", &SttSetupPolicy::setup_kind),
                      json::optional("local_model", &SttSetupPolicy::local_model),
                      json::optional("local_model_name", &SttSetupPolicy::local_model_name),
                      json::optional("local_model_size_hint", &SttSetupPolicy::local_model_size_hint));
}

SttSetupPolicy build_stt_setup_policy(std::uint64_t total_memory_bytes) {
  SttSetupPolicy policy;
  policy.platform = std::string(kPolicyPlatform);
  policy.cpu_family = std::string(kPolicyCpuFamily);
  policy.total_memory_bytes = total_memory_bytes;
  // The memory size is recorded but does not affect the choice, and the three local model fields
  // stay empty.
  policy.setup_kind = SttSetupKind::CloudLocked;
  return policy;
}

const SttSetupPolicy& init_stt_setup_policy() {
  // The object is never deleted, so the returned reference stays valid even for code that runs
  // during static destruction at exit.
  static const auto* policy = new SttSetupPolicy(build_stt_setup_policy(detail::total_physical_memory_bytes()));
  return *policy;
}

core::DesktopPrefs normalize_stt_prefs(core::DesktopPrefs prefs, const SttSetupPolicy& policy) {
  if (policy.setup_kind == SttSetupKind::CloudLocked) {
    // The stored local model is left as it was; only the route and the override are forced.
    prefs.dictation_stt = std::string(kCloudWhisperStt);
    prefs.local_stt_compat_override.reset();
    return prefs;
  }

  if (prefs.dictation_stt == kRetiredCloudNemotronStt) {
    prefs.dictation_stt = std::string(kCloudWhisperStt);
  } else if (prefs.dictation_stt != kCloudWhisperStt) {
    // Every value other than the two cloud names ends up as the local route, including ones this
    // code does not know.
    prefs.dictation_stt = std::string(kLocalStt);
  }

  // A user on a machine recommended Q4 may keep the Hinglish model or Q8 in its place.
  const auto& override_key = prefs.local_stt_compat_override;
  if (policy.local_model == kNemotronQ4Key && override_key &&
      (*override_key == "oriserve" || *override_key == "nemotron" || *override_key == "nemotron-q8")) {
    // The text is copied out before the assignments below because override_key refers into prefs.
    // An override of "nemotron" becomes "nemotron-q8" in both fields, and a second pass maps
    // "nemotron-q8" to itself, which keeps the normalisation stable.
    std::string kept = *override_key == "oriserve" ? "oriserve" : "nemotron-q8";
    prefs.local_stt_model = kept;
    prefs.local_stt_compat_override = std::move(kept);
    return prefs;
  }
  prefs.local_stt_compat_override.reset();
  // Without a recommendation the stored model stays, although the override has been dropped.
  if (policy.local_model) prefs.local_stt_model = *policy.local_model;
  return prefs;
}

core::DesktopPrefs normalize_stt_prefs(core::DesktopPrefs prefs) {
  return normalize_stt_prefs(std::move(prefs), init_stt_setup_policy());
}

support::Result<core::DesktopPrefs> normalize_saved_stt_prefs(const core::FolderProvider& folders,
                                                              const SttSetupPolicy& policy) {
  const core::DesktopPrefs loaded = core::load_prefs(folders);
  core::DesktopPrefs normalized = normalize_stt_prefs(loaded, policy);
  if (same_speech_fields(loaded, normalized)) return normalized;

  TRY(core::save_prefs(folders, normalized));
  support::log::info(kLogTarget, "[stt-policy] normalized desktop speech preferences",
                     {{"platform", policy.platform},
                      {"dictation_stt", normalized.dictation_stt},
                      {"local_stt_model", normalized.local_stt_model}});
  return normalized;
}

support::Result<core::DesktopPrefs> normalize_saved_stt_prefs(const core::FolderProvider& folders) {
  return normalize_saved_stt_prefs(folders, init_stt_setup_policy());
}

bool cloud_whisper_selected(const core::FolderProvider& folders, const SttSetupPolicy& policy) {
  // Answers before the preferences are read, so a cloud-locked policy overrules whatever the file
  // holds.
  if (policy.setup_kind == SttSetupKind::CloudLocked) return true;
  return core::load_prefs(folders).dictation_stt == kCloudWhisperStt;
}

bool cloud_whisper_selected(const core::FolderProvider& folders) {
  return cloud_whisper_selected(folders, init_stt_setup_policy());
}

}  // namespace hesk::stt
