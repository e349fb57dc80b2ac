#include "desktop/commands/dictation/desktop_prefs_commands.h"

#include "desktop/commands/log_targets.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "core/paths/app_paths.h"
#include "core/prefs/desktop_prefs.h"
#include "core/prefs/prefs_file.h"
#include "desktop/commands/meeting/meeting_model_commands.h"
#include "desktop/meeting/engine/models/local_whisper_decode.h"
#include "desktop/meeting/engine/models/model_downloads.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/model_inventory.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/shell/xdg/login_and_notify.h"
#include "desktop/stt/dictation_stt_wiring.h"
#include "desktop/stt/local_model_inventory.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/nemotron_catalog.h"
#include "desktop/stt/speech_readiness.h"
#include "desktop/stt/stt_policy.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

using support::json::Value;

constexpr std::string_view kPrefsPrewarmThread = "dictation-stt-prewarm";
constexpr std::string_view kMigrationPrewarmThread = "dictation-stt-migration-prewarm";

constexpr std::string_view kNotSelectableSentence = "Local dictation models are not selectable on this device.";
constexpr std::string_view kNotInstalledSentence = "That speech model is not fully installed yet.";
constexpr std::string_view kNoRecommendationSentence = "This device has no local model recommendation.";
constexpr std::string_view kNotSupportedSentence = "That model is not supported for local dictation on this device.";
constexpr std::string_view kCloudNotReadySentence =
    "Cloud Whisper is not ready, so Tolvane kept your local speech models.";

constexpr std::string_view kSileroKey = "silero-vad";
constexpr std::string_view kSileroName = "Silero VAD";

// What every body here works over.
struct PrefsParts {
  std::shared_ptr<const core::FolderProvider> folders;
  std::shared_ptr<const stt::SttSetupPolicy> policy;  // null: the process's
  meeting::MeetingAsrSources models;
  std::shared_ptr<const support::Env> env;
  std::function<void()> prewarm;
  SttCommandObjects nemotron;  // the model cache and the Nemotron downloads

  // Made on first use and fixed for the process.
  const stt::SttSetupPolicy& setup_policy() const { return policy ? *policy : stt::init_stt_setup_policy(); }

  void release_nemotron_cache() const {
    if (nemotron.nemotron) nemotron.nemotron->clear_nemotron_model_cache();
  }

  support::Result<void> remove_nemotron(std::string_view code) const {
    stt::NemotronRemoval removal{folders.get(), [this] { release_nemotron_cache(); },
                                 [downloads = nemotron.downloads](stt::NemotronVariant variant) {
                                   if (downloads) downloads->stop_download(variant);
                                 }};
    return stt::remove_nemotron_model(removal, code);
  }

  // Whether the speech path the stored preferences now select can run.
  bool dictation_ready() const {
    stt::SpeechPathWiring wiring;
    wiring.folders = folders;
    wiring.policy = policy;
    wiring.cloud.env = env;
    wiring.local_whisper_model_present = [sources = models] {
      return meeting::resolve_whisper_model_path(sources).has_value();
    };
    wiring.local_whisper_decode_config =
        [sources = models](std::string_view language) -> support::Result<asr_core::DictationLocalAsrConfig> {
      TRY_ASSIGN(meeting::LocalWhisperDecodeConfig config, meeting::local_whisper_decode_config(sources, language));
      return meeting::dictation_local_asr_config(std::move(config));
    };
    return stt::dictation_stt_ready(stt::speech_readiness_deps(wiring));
  }

  // Not joined and not waited for; a thread the system refuses leaves the command's outcome as it is.
  void start_prewarm(std::string_view thread_name) const {
    if (!prewarm) return;
    try {
      (void)support::spawn_thread(std::string(thread_name), prewarm);
    } catch (const support::Panic& refused) {
      support::log::warn(kCommandsLog, fmt::format("[prefs] dictation prewarm not started: {}", refused.what()));
    }
  }
};

std::uint64_t add_saturating(std::uint64_t total, std::uint64_t size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return size > kMax - total ? kMax : total + size;
}

stt::LocalModelCleanupResult cleanup_result(std::vector<stt::RemovedLocalModel> removed) {
  stt::LocalModelCleanupResult result;
  for (const stt::RemovedLocalModel& model : removed) {
    result.freed_bytes = add_saturating(result.freed_bytes, model.size_bytes);
  }
  result.removed = std::move(removed);
  return result;
}

stt::RemovedLocalModel removed_row(const stt::LocalModelInfo& row) {
  return stt::RemovedLocalModel{row.key, row.name, row.size_bytes};
}

// The stored record with its speech fields brought in line with the policy. Saving that is
// only a courtesy to later readers: when it fails the page still gets the normalised record.
core::DesktopPrefs read_normalized_prefs(const PrefsParts& parts) {
  auto saved = stt::normalize_saved_stt_prefs(*parts.folders, parts.setup_policy());
  if (saved) return std::move(*saved);
  support::log::warn(kCommandsLog,
                     fmt::format("[stt-policy] couldn't persist normalized preferences: {}", saved.error()));
  return stt::normalize_stt_prefs(core::load_prefs(*parts.folders), parts.setup_policy());
}

// Saves first and applies start at login after, so a refused login entry leaves the file with
// the user's choice (a later start applies it again) and the page with the reason.
support::Result<void> store_prefs(const PrefsParts& parts, const shell::AppHandle& app,
                                  const core::DesktopPrefs& sent) {
  const core::DesktopPrefs previous = core::load_prefs(*parts.folders);
  const core::DesktopPrefs next = stt::normalize_stt_prefs(sent, parts.setup_policy());
  if (auto saved = core::save_prefs(*parts.folders, next); !saved) {
    support::log::warn(kCommandsLog, fmt::format("[prefs] save failed: {}", saved.error()));
    return std::unexpected(core::prefs_not_saved_sentence(saved.error()));
  }
  if (previous.launch_at_login != next.launch_at_login) TRY(shell::apply_launch_at_login(app, next.launch_at_login));
  if (previous.dictation_stt == next.dictation_stt && previous.local_stt_model == next.local_stt_model) return {};
  // A Nemotron build on either side: the cached model is not what the new choice runs (Q4 and
  // Q8 are different models), so its memory goes before the prewarm loads what is needed.
  if (stt::is_nemotron_key(previous.local_stt_model) || stt::is_nemotron_key(next.local_stt_model)) {
    parts.release_nemotron_cache();
  }
  support::log::info(kCommandsLog, "[prefs] dictation STT provider changed — prewarming",
                     {{"from", previous.dictation_stt},
                      {"to", next.dictation_stt},
                      {"previous_local_model", previous.local_stt_model},
                      {"local_model", next.local_stt_model}});
  parts.start_prewarm(kPrefsPrewarmThread);
  return {};
}

// Meetings transcribe with the whisper model file the knob names wherever it lies, so the row
// meetings need is installed when that file is in place, whatever the models folder holds.
void count_named_meeting_model(stt::LocalModelInventory& inventory, const meeting::MeetingAsrSources& sources) {
  const std::optional<meeting::WhisperModelInfo> named = meeting::named_whisper_model(sources);
  if (!named || named->incomplete) return;
  for (stt::LocalModelInfo& row : inventory.models) {
    if (!row.required_for_meetings || row.installed) continue;
    row.installed = true;
    row.size_bytes = named->size_bytes;
    if (row.recommended) inventory.recommended_installed = true;
  }
}

// The whisper model file in the models folder is read, not judged by its size: one cut short or
// that is no whisper model is not installed, whatever its size.
void uncount_unusable_meeting_model(stt::LocalModelInventory& inventory, meeting::WhisperFileState file) {
  if (file == meeting::WhisperFileState::usable) return;
  for (stt::LocalModelInfo& row : inventory.models) {
    if (row.key != stt::kOriserveKey || !row.installed) continue;
    row.installed = false;
    row.size_bytes = 0;
    if (row.recommended) inventory.recommended_installed = false;
  }
}

support::Result<Value> inventory_value(const PrefsParts& parts) {
  TRY_ASSIGN(stt::LocalModelInventory inventory,
             stt::build_local_model_inventory(*parts.folders, parts.setup_policy()));
  const meeting::WhisperFileState file = meeting::whisper_model_file_state(core::hinglish_model_path(*parts.folders));
  uncount_unusable_meeting_model(inventory, file);
  count_named_meeting_model(inventory, parts.models);
  Value answer = support::json::to_value(inventory);
  // A build without a download address: the pages name the folder and the file instead of
  // offering a download that can only fail, and say when the file there is no model to use.
  Value placement;
  if (auto manual = meeting::whisper_model_placement(parts.models, meeting::ModelDownloadSettings::built_in())) {
    placement = support::json::Object{{"folder", manual->folder},
                                      {"file_name", manual->file_name},
                                      {"unusable", file == meeting::WhisperFileState::unusable}};
  }
  answer["whisper_model_placement"] = std::move(placement);
  return answer;
}

support::Result<Value> choose_installed_local_model(const PrefsParts& parts, std::string_view model) {
  const stt::SttSetupPolicy& policy = parts.setup_policy();
  if (policy.setup_kind == stt::SttSetupKind::CloudLocked) return std::unexpected(std::string(kNotSelectableSentence));
  const std::string key = stt::canonical_local_model_key(model);
  TRY_ASSIGN(stt::LocalModelFileStatus file, stt::describe_local_model(*parts.folders, key));
  if (!file.installed) return std::unexpected(std::string(kNotInstalledSentence));
  if (!policy.local_model) return std::unexpected(std::string(kNoRecommendationSentence));
  const bool compatible =
      *policy.local_model == stt::kNemotronQ4Key && (key == stt::kOriserveKey || key == stt::kNemotronQ8Key);
  const bool exact = key == *policy.local_model;
  if (!compatible && !exact) return std::unexpected(std::string(kNotSupportedSentence));

  core::DesktopPrefs prefs = core::load_prefs(*parts.folders);
  prefs.dictation_stt = std::string(stt::kLocalStt);
  prefs.local_stt_model = key;
  prefs.local_stt_compat_override = compatible ? std::optional<std::string>(key) : std::nullopt;
  TRY(core::save_prefs(*parts.folders, stt::normalize_stt_prefs(std::move(prefs), policy)));
  parts.start_prewarm(kMigrationPrewarmThread);
  return inventory_value(parts);
}

// The Nemotron builds that neither dictation nor the recommendation needs; the Hinglish model
// always stays, meetings transcribe with it.
support::Result<Value> remove_unused_local_dictation_models(const PrefsParts& parts) {
  TRY_ASSIGN(stt::LocalModelInventory inventory,
             stt::build_local_model_inventory(*parts.folders, parts.setup_policy()));
  std::vector<stt::RemovedLocalModel> removed;
  for (const stt::LocalModelInfo& row : inventory.models) {
    if (!row.safe_to_remove) continue;
    TRY(parts.remove_nemotron(row.key == stt::kNemotronQ4Key ? "q4" : "q8"));
    removed.push_back(removed_row(row));
  }
  return support::json::to_value(cleanup_result(std::move(removed)));
}

// Dictation moves to the cloud path before anything is deleted, and only when that path can
// run; otherwise the record goes back as it was and every model stays.
support::Result<Value> delete_all_local_speech_models(const PrefsParts& parts) {
  const core::DesktopPrefs previous = core::load_prefs(*parts.folders);
  const stt::SttSetupPolicy& policy = parts.setup_policy();
  core::DesktopPrefs cloud = previous;
  cloud.dictation_stt = std::string(stt::kCloudWhisperStt);
  cloud.local_stt_compat_override.reset();
  if (policy.local_model) cloud.local_stt_model = *policy.local_model;
  TRY(core::save_prefs(*parts.folders, stt::normalize_stt_prefs(std::move(cloud), policy)));
  if (!parts.dictation_ready()) {
    TRY(core::save_prefs(*parts.folders, previous));
    return std::unexpected(std::string(kCloudNotReadySentence));
  }

  TRY_ASSIGN(stt::LocalModelInventory inventory, stt::build_local_model_inventory(*parts.folders, policy));
  const meeting::SileroVadModelStatus silero = meeting::silero_vad_model_status(parts.models);
  parts.release_nemotron_cache();
  std::vector<stt::RemovedLocalModel> removed;
  for (const stt::LocalModelInfo& row : inventory.models) {
    if (!row.installed) continue;
    if (row.key == stt::kOriserveKey) {
      TRY(meeting::remove_oriserve_model(parts.models));
    } else {
      TRY(parts.remove_nemotron(row.key == stt::kNemotronQ4Key ? "q4" : "q8"));
    }
    removed.push_back(removed_row(row));
  }
  if (silero.installed) {
    TRY(meeting::delete_silero_vad_model(parts.models));
    // Only the models folder's own file is deleted; one found elsewhere (shipped with the
    // program, named by a knob) stays and is not reported as removed.
    const std::filesystem::path own =
        meeting::local_models_dir(parts.models) / std::string(meeting::kSileroModelFileName);
    if (std::filesystem::path(silero.path) == own) {
      removed.push_back(stt::RemovedLocalModel{std::string(kSileroKey), std::string(kSileroName), silero.size_bytes});
    }
  }
  // The old whisper files go too, and the meeting model knob stops naming a deleted file.
  TRY_ASSIGN(meeting::WhisperModelCleanupResult legacy, meeting::reclaim_old_models(parts.models));
  for (const meeting::RemovedWhisperModelInfo& file : legacy.removed) {
    removed.push_back(stt::RemovedLocalModel{file.name, file.name, file.size_bytes});
  }
  return support::json::to_value(cleanup_result(std::move(removed)));
}

}  // namespace

void bind_desktop_prefs_commands(Dispatcher& dispatcher, const CommandServices& services,
                                 const SttCommandObjects& stt_objects) {
  if (!services.folders) support::panic("the preferences commands need folders");
  auto parts = std::make_shared<PrefsParts>(PrefsParts{services.folders, services.policy, meeting_asr_sources(services),
                                                       std::make_shared<support::Env>(services.env),
                                                       services.prewarm_dictation_asr, stt_objects});
  dispatcher.bind("get_stt_setup_policy", [parts](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(parts->setup_policy());
  });
  dispatcher.bind("get_desktop_prefs", [parts](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(read_normalized_prefs(*parts));
  });
  dispatcher.bind(
      "set_desktop_prefs",
      [parts](const CommandContext& call) -> support::Result<Value> {
        TRY(store_prefs(*parts, call.app, call.args.decoded<core::DesktopPrefs>("prefs")));
        return Value();
      },
      RecordChecks{{"prefs", record_check<core::DesktopPrefs>()}});
  // The speech settings read it beside the policy and the preferences; reading changes nothing.
  dispatcher.bind("local_model_inventory",
                  [parts](const CommandContext&) -> support::Result<Value> { return inventory_value(*parts); });
  dispatcher.bind("choose_installed_local_model", [parts](const CommandContext& call) -> support::Result<Value> {
    return choose_installed_local_model(*parts, call.args.string("model"));
  });
  dispatcher.bind("remove_unused_local_dictation_models", [parts](const CommandContext&) -> support::Result<Value> {
    return remove_unused_local_dictation_models(*parts);
  });
  dispatcher.bind("delete_all_local_speech_models", [parts](const CommandContext&) -> support::Result<Value> {
    return delete_all_local_speech_models(*parts);
  });
}

}  // namespace hesk::commands
