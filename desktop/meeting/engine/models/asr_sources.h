#pragma once
// What the meeting speech-engine searches look at besides the meeting knobs: the program's own
// file and the working folder (through the folder provider), the app-data models folder, HOME and
// PATH, the speech-setup policy and whose files the whisper tool may be. Nothing is cached; each
// search reads them afresh.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/paths/file_owner.h"
#include "core/paths/folder_provider.h"
#include "desktop/stt/stt_policy.h"
#include "support/base/env.h"

namespace hesk::meeting {

struct MeetingAsrSources {
  std::shared_ptr<const core::FolderProvider> folders;  // null: the system's folders
  support::Env env = support::Env::process();           // HOME, PATH and the whisper tool knobs
  std::shared_ptr<const stt::SttSetupPolicy> policy;    // null: the process's policy
  core::FileOwner owner = core::current_owner();        // besides root, who may own the whisper tool

  const core::FolderProvider& folder_provider() const;
  const stt::SttSetupPolicy& setup_policy() const;
};

// The folder that holds the running program; none when its path cannot be determined.
std::optional<std::filesystem::path> program_folder(const MeetingAsrSources& sources);

// The app-data folder's "models" folder, where downloaded models go.
std::filesystem::path local_models_dir(const MeetingAsrSources& sources);

// Folders shipped beside the program that may hold models, nearest first: the program's folder,
// its "models", "resources/models", "../Resources/models" and "../resources/models". Empty when
// the program's path cannot be determined.
std::vector<std::filesystem::path> resource_model_dirs(const MeetingAsrSources& sources);

}  // namespace hesk::meeting
