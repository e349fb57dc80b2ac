#include "desktop/commands/meeting/meeting_model_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/prefs/prefs_file.h"
#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/models/model_inventory.h"
#include "desktop/meeting/engine/models/setting_paths.h"
#include "desktop/meeting/engine/models/whisper_tool_search.h"
#include "desktop/meeting/engine/processing/startup_recovery.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/stt_policy.h"
#include "support/base/panic.h"
#include "support/base/text.h"
#include "support/json/record.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

constexpr std::string_view kDictationModelInUseSentence =
    "Switch dictation to Cloud Nemotron before removing the active Oriserve model.";

std::string model_path_text(const fs::path& path) { return support::from_utf8_lossy(path.native()); }

// The settings page may change any meeting knob except the ones naming a program to run: the
// whisper tool is taken from the environment only, never from a value a page stored.
support::Result<void> set_meeting_setting(std::string_view key, std::optional<std::string_view> value) {
  const bool names_program = std::find(meeting::kWhisperToolKnobs.begin(), meeting::kWhisperToolKnobs.end(), key) !=
                             meeting::kWhisperToolKnobs.end();
  // Keys outside the meeting prefixes get the store's own refusal.
  if (names_program && key.starts_with(meeting::kWhisperKnobPrefix)) {
    return std::unexpected(fmt::format("rejected setting key that names a program to run: {}", key));
  }
  return meeting::update_meeting_setting(key, value);
}

// Credential knobs never reach the snapshot, so no key value leaves through this reply.
Value meeting_settings_value() {
  support::json::Object out;
  for (auto& [key, value] : meeting::meeting_settings_snapshot()) out.append_unchecked(key, Value(std::move(value)));
  return Value(std::move(out));
}

// After reconciling the knob names the active model; its file name alone is no path.
Value active_model_value(const meeting::MeetingAsrSources& sources) {
  std::optional<std::string> name = meeting::reconcile_active_whisper_model(sources);
  if (!name) return Value();
  if (std::optional<fs::path> path = meeting::meeting_setting_file_path(meeting::kActiveModelKnob, sources)) {
    return Value(model_path_text(*path));
  }
  return Value(model_path_text(meeting::local_models_dir(sources) / *name));
}

bool valid_model_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.starts_with("ggml-") && name.ends_with(".bin") &&
         name.find("silero") == std::string_view::npos;
}

// A partial download of the same name is left to its download.
support::Result<void> delete_whisper_model(const meeting::MeetingAsrSources& sources, std::string_view name) {
  if (!valid_model_name(name)) return std::unexpected(std::string("invalid model name"));
  const fs::path path = meeting::local_models_dir(sources) / std::string(name);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::unexpected(std::string("model is not installed"));
  // The dictation model is this same file: dictation running on it keeps it, as its own delete does.
  if (path == core::hinglish_model_path(sources.folder_provider())) {
    const core::DesktopPrefs prefs = core::load_prefs(sources.folder_provider());
    if (prefs.dictation_stt == stt::kLocalStt && prefs.local_stt_model == stt::kOriserveKey) {
      return std::unexpected(std::string(kDictationModelInUseSentence));
    }
  }
  fs::remove(path, error);
  if (error) return std::unexpected(fmt::format("couldn't delete model: {}", error.message()));
  if (meeting::meeting_setting(meeting::kActiveModelKnob) == model_path_text(path)) {
    (void)meeting::update_meeting_setting(meeting::kActiveModelKnob, std::nullopt);
  }
  (void)meeting::reconcile_active_whisper_model(sources);
  return support::ok();
}

}  // namespace

meeting::MeetingAsrSources meeting_asr_sources(const CommandServices& services) {
  meeting::MeetingAsrSources sources;
  sources.folders = services.folders;
  sources.env = services.env;
  sources.policy = services.policy;
  return sources;
}

void bind_meeting_model_commands(Dispatcher& dispatcher, const CommandServices& services,
                                 std::shared_ptr<meeting::ModelDownloadRegistry> registry) {
  if (!services.folders || !registry) support::panic("the meeting model commands need folders and a registry");
  const meeting::MeetingAsrSources sources = meeting_asr_sources(services);
  auto folders = services.folders;

  dispatcher.bind("meeting_settings_get",
                  [](const CommandContext&) -> support::Result<Value> { return meeting_settings_value(); });
  dispatcher.bind("meeting_settings_set", [](const CommandContext& call) -> support::Result<Value> {
    TRY(set_meeting_setting(call.args.string("key"), call.args.optional_string("value")));
    return Value();
  });
  dispatcher.bind("meeting_whisper_model_catalog", [sources](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(meeting::whisper_model_catalog(sources));
  });
  dispatcher.bind("meeting_list_whisper_models", [sources](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(meeting::list_whisper_models(sources));
  });
  dispatcher.bind("meeting_ensure_active_model",
                  [sources](const CommandContext&) -> support::Result<Value> { return active_model_value(sources); });
  dispatcher.bind("meeting_delete_whisper_model", [sources](const CommandContext& call) -> support::Result<Value> {
    TRY(delete_whisper_model(sources, call.args.string("name")));
    return Value();
  });
  // Two names for one clean-up: the settings page and the storage panel each call their own.
  for (std::string_view name : {"reclaim_old_models", "meeting_cleanup_legacy_whisper_models"}) {
    dispatcher.bind(name, [sources](const CommandContext&) -> support::Result<Value> {
      TRY_ASSIGN(meeting::WhisperModelCleanupResult result, meeting::reclaim_old_models(sources));
      return support::json::to_value(result);
    });
  }
  dispatcher.bind("dictation_model_status", [sources](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(meeting::dictation_model_status(sources));
  });
  dispatcher.bind("delete_dictation_model", [sources](const CommandContext&) -> support::Result<Value> {
    TRY(meeting::remove_oriserve_model(sources));
    return Value();
  });
  dispatcher.bind("silero_vad_model_status", [sources](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(meeting::silero_vad_model_status(sources));
  });
  dispatcher.bind("meeting_delete_silero_vad_model", [sources](const CommandContext&) -> support::Result<Value> {
    TRY(meeting::delete_silero_vad_model(sources));
    return Value();
  });
  // Not checked against the running downloads: a request for a name not downloading is dropped
  // by the next download of that name.
  dispatcher.bind("meeting_cancel_model_download", [registry](const CommandContext& call) -> support::Result<Value> {
    registry->cancel(call.args.string("name"));
    return Value();
  });
  // The engine's state tells which folder is being recorded, which the sweep never touches.
  dispatcher.bind("meeting_cleanup_storage", [folders](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    meeting::sweep_meeting_storage(*state, meeting::meetings_dir(*folders));
    return Value();
  });
}

}  // namespace hesk::commands
