/*
 * Binds three model downloads over one set of services prepared at bind time. Each call builds its
 * own downloader from a copy of that set, with progress tied to the calling app, and answers an
 * empty value once the download call returns without error.
 */
#include "desktop/commands/dictation/model_download_commands.h"

#include <utility>

namespace hesk::commands {

using support::json::Value;

void bind_model_download_commands(Dispatcher& dispatcher, const CommandServices& services,
                                  meeting::ModelDownloadServices base) {
  base.sources.folders = services.folders;
  base.sources.env = services.env;
  // An environment already set in `base` stays and only a null one is filled, while the two
  // sources above are overwritten either way.
  if (!base.env) base.env = std::make_shared<support::Env>(services.env);
  auto downloads_for = [base = std::move(base)](const CommandContext& call) {
    // Copied because the captured set is const and has to serve later calls too.
    meeting::ModelDownloadServices with_progress = base;
    with_progress.progress = meeting::app_model_download_progress(call.app);
    return meeting::ModelDownloads(std::move(with_progress));
  };
  dispatcher.bind("meeting_download_silero_vad_model",
                  [downloads_for](const CommandContext& call) -> support::Result<Value> {
                    TRY(downloads_for(call).ensure_silero_vad_model(call.app.blocking_pool()));
                    return Value();
                  });
  dispatcher.bind(
      "meeting_download_whisper_model", [downloads_for](const CommandContext& call) -> support::Result<Value> {
        TRY(downloads_for(call).meeting_download_whisper_model(call.args.string("name"), call.app.blocking_pool()));
        return Value();
      });
  dispatcher.bind("download_dictation_model", [downloads_for](const CommandContext& call) -> support::Result<Value> {
    TRY(downloads_for(call).download_dictation_model(call.app.blocking_pool()));
    return Value();
  });
}

}  // namespace hesk::commands
