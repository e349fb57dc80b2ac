#pragma once
// What the bound command bodies need beyond the application handle.

#include <functional>
#include <memory>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/stt/nemotron_transcription.h"
#include "desktop/stt/stt_policy.h"
#include "platform/clipboard/clipboard.h"
#include "platform/programs/program_launcher.h"
#include "platform/system_stats/system_stats.h"
#include "platform/uri/uri_opener.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::commands {

struct CommandServices {
  std::shared_ptr<const core::FolderProvider> folders;  // app data, home and Downloads
  support::Env env = support::Env::process();
  std::shared_ptr<platform::UriOpener> opener;               // links, folders and settings pages
  std::shared_ptr<platform::Clipboard> clipboard = nullptr;  // none: the diagnostics cannot read it
  // The process's Nemotron model cache, which dictation transcribes with; none: the model
  // commands make one of their own.
  std::shared_ptr<stt::NemotronModels> nemotron = nullptr;
  // The speech-setup policy the preference and model bodies apply; none: the process's.
  std::shared_ptr<const stt::SttSetupPolicy> policy = nullptr;
  // Prepares the selected dictation path; blocking, so the bodies run it on a thread of its own.
  // None: there is nothing to prepare.
  std::function<void()> prewarm_dictation_asr = nullptr;
  // The desktop's own programs (its sound settings); none: no such program is installed.
  std::shared_ptr<platform::ProgramLauncher> programs = nullptr;
  // The machine's own figures, for its host name; none: only the environment names the machine.
  std::shared_ptr<platform::SystemStats> machine = nullptr;

  // The running system's: its folders, the process environment, xdg-open, the programs on
  // PATH and procfs; no clipboard, which start-up adds once the platform layers are connected.
  static CommandServices system();
};

}  // namespace hesk::commands
