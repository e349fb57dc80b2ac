#include "desktop/stt/local_model_inventory.h"

#include "core/prefs/prefs_file.h"
#include "desktop/stt/local_models.h"
#include "support/base/result.h"

namespace hesk::stt {

namespace json = support::json;

// The quoted names are the JSON keys and are independent of the members: renaming a member leaves
// the JSON alone, changing a string does not.
json::RecordDescriptor<LocalModelInfo> LocalModelInfo::describe() {
  using M = LocalModelInfo;
  return json::record("LocalModelInfo", json::field("key", &M::key), json::field("name", &M::name),
                      json::field("installed", &M::installed), json::field("size_bytes", &M::size_bytes),
                      json::field("size_hint", &M::size_hint), json::field("recommended", &M::recommended),
                      json::field("active_for_dictation", &M::active_for_dictation),
                      json::field("required_for_meetings", &M::required_for_meetings),
                      json::field("compatibility_candidate", &M::compatibility_candidate),
                      json::field("safe_to_remove", &M::safe_to_remove));
}

json::RecordDescriptor<LocalModelInventory> LocalModelInventory::describe() {
  using M = LocalModelInventory;
  return json::record("LocalModelInventory", json::field("setup_kind", &M::setup_kind),
                      json::optional("recommended_model", &M::recommended_model),
                      json::field("selected_model", &M::selected_model),
                      json::field("recommended_installed", &M::recommended_installed),
                      json::optional("existing_compatible_model", &M::existing_compatible_model),
                      json::field("models", &M::models), json::field("reclaimable_bytes", &M::reclaimable_bytes));
}

json::RecordDescriptor<RemovedLocalModel> RemovedLocalModel::describe() {
  using M = RemovedLocalModel;
  return json::record("RemovedLocalModel", json::field("key", &M::key), json::field("name", &M::name),
                      json::field("size_bytes", &M::size_bytes));
}

json::RecordDescriptor<LocalModelCleanupResult> LocalModelCleanupResult::describe() {
  using M = LocalModelCleanupResult;
  return json::record("LocalModelCleanupResult", json::field("removed", &M::removed),
                      json::field("freed_bytes", &M::freed_bytes));
}

support::Result<LocalModelInventory> build_local_model_inventory(const core::FolderProvider& folders,
                                                                 const SttSetupPolicy& policy) {
  const core::DesktopPrefs prefs = normalize_stt_prefs(core::load_prefs(folders), policy);
  // Brought to its current key so that it can match a catalogue row; a stored "nemotron" would
  // otherwise equal none of them.
  const std::string selected = canonical_local_model_key(prefs.local_stt_model);
  const bool dictation_local = prefs.dictation_stt == kLocalStt;
  const bool q4_recommended = policy.local_model == kNemotronQ4Key;

  LocalModelInventory inventory;
  inventory.setup_kind = policy.setup_kind;
  inventory.recommended_model = policy.local_model;
  inventory.selected_model = selected;

  for (const CatalogEntry& entry : kLocalModelCatalog) {
    // One failure gives up the whole inventory. A key added to the catalogue therefore needs its
    // own branch in describe_local_model.
    TRY_ASSIGN(auto file, describe_local_model(folders, entry.key));

    LocalModelInfo row;
    row.key = std::string(entry.key);
    row.name = std::string(entry.name);
    row.installed = file.installed;
    row.size_bytes = file.size_bytes;
    row.size_hint = std::string(entry.size_hint);
    row.recommended = policy.local_model == entry.key;
    row.active_for_dictation = dictation_local && selected == entry.key;
    // Meetings always transcribe with the Hinglish whisper model.
    row.required_for_meetings = entry.key == kOriserveKey;
    row.compatibility_candidate =
        row.installed && q4_recommended && (entry.key == kOriserveKey || entry.key == kNemotronQ8Key);
    // Example: Q4 recommended, Oriserve selected for local dictation, all three installed.
    // Oriserve is kept for meetings and Q4 as the recommendation, so only Q8 is removable and
    // reclaimable_bytes becomes 751,094,240. A partial file may have a size, but it is not
    // installed and so adds nothing.
    row.safe_to_remove = row.installed && entry.key != kOriserveKey && !row.active_for_dictation && !row.recommended;
    inventory.models.push_back(std::move(row));
  }

  for (const LocalModelInfo& row : inventory.models) {
    if (row.recommended && row.installed) inventory.recommended_installed = true;
    if (row.safe_to_remove) inventory.reclaimable_bytes += row.size_bytes;
  }

  // False for a key without a row, which happens when the preferences hold an unknown model name.
  auto candidate = [&](std::string_view key) {
    for (const LocalModelInfo& row : inventory.models) {
      if (row.key == key) return row.compatibility_candidate;
    }
    return false;
  };
  if (candidate(selected)) {
    inventory.existing_compatible_model = selected;
  } else if (!inventory.recommended_installed) {
    if (candidate(kNemotronQ8Key)) {
      inventory.existing_compatible_model = std::string(kNemotronQ8Key);
    } else {
      for (const LocalModelInfo& row : inventory.models) {
        if (row.compatibility_candidate) {
          inventory.existing_compatible_model = row.key;
          break;
        }
      }
    }
  }
  return inventory;
}

support::Result<LocalModelInventory> build_local_model_inventory(const core::FolderProvider& folders) {
  return build_local_model_inventory(folders, init_stt_setup_policy());
}

}  // namespace hesk::stt
