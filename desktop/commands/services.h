#pragma once
// What the bound command bodies need beyond the application handle.

#include <functional>
#include <memory>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/stt/nemotron_transcription.h"
#include "platform/uri/uri_opener.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::commands {

// Types `text` into the focused application, pasting what typing could not put there; the error
// is the insertion's own sentence.
using TextInserter = std::function<support::Result<void>(std::string_view text)>;

struct CommandServices {
  std::shared_ptr<const core::FolderProvider> folders;  // app data, home and Downloads
  support::Env env = support::Env::process();
  std::shared_ptr<platform::UriOpener> opener;  // links, folders and settings pages
  TextInserter insert_text = {};                // none: pasting fails, saying so
  // The process's Nemotron model cache, which dictation transcribes with; none: the model
  // commands make one of their own.
  std::shared_ptr<stt::NemotronModels> nemotron = nullptr;

  // The running system's: its folders, the process environment and xdg-open; no text insertion,
  // which start-up adds once the input layers are connected.
  static CommandServices system();
};

}  // namespace hesk::commands
