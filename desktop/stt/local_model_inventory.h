#pragma once
// What the speech-model page shows: for each local model whether it is installed, recommended
// for this machine, in use for dictation, needed by meetings, a usable stand-in for the
// recommended one, and safe to delete. Building it reads the preferences and file metadata and
// changes nothing on disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/paths/folder_provider.h"
#include "desktop/stt/stt_policy.h"
#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::stt {

struct LocalModelInfo {
  std::string key;
  std::string name;
  bool installed = false;
  std::uint64_t size_bytes = 0;
  std::string size_hint;
  bool recommended = false;
  bool active_for_dictation = false;
  bool required_for_meetings = false;
  bool compatibility_candidate = false;
  bool safe_to_remove = false;

  bool operator==(const LocalModelInfo&) const = default;
  static support::json::RecordDescriptor<LocalModelInfo> describe();
};

struct LocalModelInventory {
  SttSetupKind setup_kind = SttSetupKind::CloudLocked;
  std::optional<std::string> recommended_model;
  std::string selected_model;
  bool recommended_installed = false;
  std::optional<std::string> existing_compatible_model;
  std::vector<LocalModelInfo> models;
  std::uint64_t reclaimable_bytes = 0;

  bool operator==(const LocalModelInventory&) const = default;
  static support::json::RecordDescriptor<LocalModelInventory> describe();
};

struct RemovedLocalModel {
  std::string key;
  std::string name;
  std::uint64_t size_bytes = 0;

  bool operator==(const RemovedLocalModel&) const = default;
  static support::json::RecordDescriptor<RemovedLocalModel> describe();
};

// The answer of the commands that delete local models.
struct LocalModelCleanupResult {
  std::vector<RemovedLocalModel> removed;
  std::uint64_t freed_bytes = 0;

  bool operator==(const LocalModelCleanupResult&) const = default;
  static support::json::RecordDescriptor<LocalModelCleanupResult> describe();
};

// The inventory under `policy`, with the preferences normalised in memory; the first failure
// to describe a model is the error.
support::Result<LocalModelInventory> build_local_model_inventory(const core::FolderProvider& folders,
                                                                 const SttSetupPolicy& policy);
support::Result<LocalModelInventory> build_local_model_inventory(const core::FolderProvider& folders);

}  // namespace hesk::stt
