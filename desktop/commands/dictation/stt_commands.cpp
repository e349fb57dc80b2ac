/*
 * Sets up the Nemotron model cache and its downloads, then binds the status, download and delete
 * commands over them. The closures hold shared pointers, so both objects last as long as the
 * dispatcher keeps its bodies. The same pointers go back to the caller, so code wired later works
 * on the same cache and downloads.
 */
#include "desktop/commands/dictation/stt_commands.h"

#include "desktop/stt/nemotron_catalog.h"
#include "support/json/record.h"

namespace hesk::commands {

using support::json::Value;

SttCommandObjects bind_stt_commands(Dispatcher& dispatcher, const CommandServices& services) {
  SttCommandObjects objects;
  objects.nemotron = services.nemotron;
  // A cache supplied in `services` is used as it is; with a second one made here, a delete would
  // leave the supplied cache untouched.
  if (!objects.nemotron) {
    stt::NemotronServices nemotron;
    nemotron.folders = services.folders;
    nemotron.engine = stt::engine_nemotron_engine();
    objects.nemotron = std::make_shared<stt::NemotronModels>(std::move(nemotron));
  }

  stt::NemotronDownloadServices downloads;
  downloads.folders = services.folders;
  downloads.env = std::make_shared<support::Env>(services.env);
  downloads.table = stt::nemotron_download_table(stt::NemotronDownloadSettings::built_in());
  // Captures the cache pointer by value, so the callback stays valid after `objects` has gone out
  // of scope.
  downloads.clear_model_cache = [models = objects.nemotron] { models->clear_nemotron_model_cache(); };
  objects.downloads = std::make_shared<stt::NemotronDownloads>(std::move(downloads));

  auto folders = services.folders;
  dispatcher.bind("nemotron_model_status", [folders](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(stt::ModelStatus status, stt::nemotron_model_status(*folders, call.args.string("variant")));
    return support::json::to_value(status);
  });
  dispatcher.bind("download_nemotron_model",
                  [downloads = objects.downloads](const CommandContext& call) -> support::Result<Value> {
                    TRY(downloads->download_nemotron_model(call.args.string("variant"), call.app.blocking_pool(),
                                                           call.app.events()));
                    return Value();
                  });
  dispatcher.bind("delete_nemotron_model", [folders, objects](const CommandContext& call) -> support::Result<Value> {
    // `folders.get()` is a bare pointer, valid through the call because the closure itself holds
    // `folders`.
    stt::NemotronRemoval removal{
        folders.get(), [models = objects.nemotron] { models->clear_nemotron_model_cache(); },
        [downloads = objects.downloads](stt::NemotronVariant variant) { downloads->stop_download(variant); }};
    TRY(stt::remove_nemotron_model(removal, call.args.string("variant")));
    return Value();
  });
  return objects;
}

}  // namespace hesk::commands
