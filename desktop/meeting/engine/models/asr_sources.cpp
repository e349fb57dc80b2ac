/*
 * Supplies the folders and the policy that the model and tool searches start from. An unset
 * pointer in the sources falls back to the process-wide object, and the folder helpers go through
 * that same choice, so a caller that passes its own provider redirects them all.
 */
#include "desktop/meeting/engine/models/asr_sources.h"

#include "core/paths/system_folder_provider.h"
#include "desktop/stt/local_models.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

const core::FolderProvider& MeetingAsrSources::folder_provider() const {
  // The reference to a caller's provider lives only as long as the sources or another owner holds
  // it.
  return folders ? *folders : core::system_folder_provider();
}

const stt::SttSetupPolicy& MeetingAsrSources::setup_policy() const {
  return policy ? *policy : stt::init_stt_setup_policy();
}

std::optional<fs::path> program_folder(const MeetingAsrSources& sources) {
  std::optional<fs::path> program = sources.folder_provider().executable_path();
  if (!program || !program->has_parent_path()) return std::nullopt;
  return program->parent_path();
}

fs::path local_models_dir(const MeetingAsrSources& sources) { return stt::models_dir(sources.folder_provider()); }

std::vector<fs::path> resource_model_dirs(const MeetingAsrSources& sources) {
  std::optional<fs::path> folder = program_folder(sources);
  if (!folder) return {};
  // Candidates only: none is checked for existence, and ".." stays in the path unresolved.
  return {*folder, *folder / "models", *folder / "resources" / "models", *folder / ".." / "Resources" / "models",
          *folder / ".." / "resources" / "models"};
}

}  // namespace hesk::meeting
