#pragma once
// The speech runtime report: which speech path dictation takes, whether it can run now, and what
// is installed for the on-device paths. Built from local state only, probed afresh on every call;
// the stored preferences are normalised in memory and never written back. It has no error.

#include <memory>
#include <optional>
#include <string>

#include "core/paths/folder_provider.h"
#include "desktop/account/stt_runtime_probes.h"
#include "desktop/stt/stt_policy.h"
#include "support/base/env.h"
#include "support/json/record.h"

namespace hesk::account {

struct SttRuntimeInfo {
  std::string dictation_provider;
  bool dictation_ready = false;
  std::string dictation_stt_pref;
  std::string dictation_auto_provider;
  bool whisper_installed = false;
  bool whisper_ready = false;
  bool whisper_vad_installed = false;
  std::string local_stt_model;
  bool nemotron_installed = false;
  // With the cloud path selected, why its installation address is refused; left out otherwise.
  std::optional<std::string> cloud_address_refusal;

  friend bool operator==(const SttRuntimeInfo&, const SttRuntimeInfo&) = default;
  static support::json::RecordDescriptor<SttRuntimeInfo> describe();
};

struct SttRuntimeSources {
  std::shared_ptr<const core::FolderProvider> folders;  // the preferences file and the models folder
  std::shared_ptr<const stt::SttSetupPolicy> policy;    // null: the process's
  std::shared_ptr<const support::Env> env;              // the cloud key; null: the process's
  std::shared_ptr<SpeechModelProbes> probes;
};

// The whisper decode settings are only tried when a whisper model file is found.
SttRuntimeInfo get_stt_runtime(const SttRuntimeSources& sources);

}  // namespace hesk::account
