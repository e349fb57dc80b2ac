/*
 * Binds the meeting list, search, notes and action commands to lambdas that turn call arguments
 * into calls on the meeting library and its results into JSON replies. The bodies that work over
 * several meetings load the user's overrides on each call and hand them down, so the library
 * functions never have to find them. The notes and action bodies first turn the meeting id into a
 * folder and stop with the error if that fails. Nothing is cached between calls; the lambdas share
 * only the folder provider, and the engine state is looked up per call.
 */
#include "desktop/commands/meeting/meeting_listing_commands.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/library/empty_meetings.h"
#include "desktop/meeting/engine/library/library_folders.h"
#include "desktop/meeting/engine/library/meeting_listing.h"
#include "desktop/meeting/engine/library/meeting_notes.h"
#include "desktop/meeting/engine/library/meeting_overrides_store.h"
#include "desktop/meeting/engine/library/meeting_search.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/base/text.h"
#include "support/json/record.h"

namespace hesk::commands {

namespace {

namespace fs = std::filesystem;
using support::json::Value;

}  // namespace

// Every body reads the folders afresh and runs to its end on the event-loop thread, one command at
// a time, so a save never interleaves with another save or read of the same files.
void bind_meeting_listing_commands(Dispatcher& dispatcher, const CommandServices& services) {
  // Each lambda that needs folders captures its own copy of this pointer, so the provider lives as
  // long as the bindings, even after `services` is gone.
  const std::shared_ptr<const core::FolderProvider> folders = services.folders;

  dispatcher.bind("meeting_engine_list_meetings", [folders](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    // Which meeting is active comes from the engine's state, not from the folders, and there may
    // be none. The listing needs it alongside the overrides.
    const std::optional<std::string> active = meeting::active_meeting_id(*state);
    const meeting::MeetingOverrides overrides = meeting::load_meeting_overrides(*folders, call.app.clock());
    return support::json::to_value(meeting::list_local_meetings(meeting::meetings_dir(*folders), active, overrides));
  });

  dispatcher.bind(
      "meeting_engine_get_meeting_overviews", [folders](const CommandContext& call) -> support::Result<Value> {
        const std::vector<std::string>& ids = call.args.strings("meetingIds");
        const meeting::MeetingOverrides overrides = meeting::load_meeting_overrides(*folders, call.app.clock());
        support::json::Object reply;
        for (const std::string& id : ids) {
          // A repeated id overwrites its earlier entry instead of adding a second key: ids a, b, a
          // give a reply with two keys, a and b.
          reply.insert_or_assign(id, support::json::to_value(meeting::meeting_overview(*folders, id, overrides)));
        }
        return Value(std::move(reply));
      });

  dispatcher.bind("meeting_engine_new_local_meeting", [](const CommandContext& call) -> support::Result<Value> {
    // The id is made from the app clock's Unix milliseconds, with neither the folders nor the
    // engine state consulted.
    return Value(meeting::new_local_meeting_id(meeting::now_unix_ms(call.app.clock())));
  });

  dispatcher.bind(
      "meeting_engine_clear_empty_meetings", [folders](const CommandContext& call) -> support::Result<Value> {
        // Looked up before anything is cleared, so a missing engine state ends the command with
        // the folders untouched.
        TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
        const meeting::MeetingOverrides overrides = meeting::load_meeting_overrides(*folders, call.app.clock());
        return Value(meeting::clear_empty_meetings(*state, meeting::meetings_dir(*folders), overrides));
      });

  dispatcher.bind("meeting_engine_search_meetings",
                  [folders](const CommandContext& call) -> support::Result<Value> {
                    const std::string& query = call.args.string("query");
                    const auto meetings = call.args.decoded<std::vector<meeting::MeetingSearchInput>>("meetings");
                    // A blank query such as three spaces answers an empty list, not every meeting,
                    // and skips loading the overrides. The trim serves this test only: the search
                    // below gets the query as it was typed.
                    if (support::trim(query).empty()) return Value(support::json::Array{});
                    const meeting::MeetingOverrides overrides =
                        meeting::load_meeting_overrides(*folders, call.app.clock());
                    return support::json::to_value(meeting::search_meetings(*folders, query, meetings, overrides));
                  },
                  {{"meetings", record_check<std::vector<meeting::MeetingSearchInput>>()}});

  dispatcher.bind("meeting_engine_get_notes", [folders](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(const fs::path folder, meeting::meeting_dir(*folders, call.args.string("meetingId")));
    TRY_ASSIGN(std::string notes, meeting::read_meeting_notes(folder));
    return Value(std::move(notes));
  });

  dispatcher.bind("meeting_engine_set_notes", [folders](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(const fs::path folder, meeting::meeting_dir(*folders, call.args.string("meetingId")));
    TRY(meeting::save_meeting_notes(folder, call.args.string("notes")));
    return Value();
  });

  dispatcher.bind("meeting_engine_get_manual_actions", [folders](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(const fs::path folder, meeting::meeting_dir(*folders, call.args.string("meetingId")));
    // Unlike the notes, the items have no error branch here; only the folder lookup above can
    // refuse.
    return support::json::to_value(meeting::read_manual_action_items(folder));
  });

  dispatcher.bind(
      "meeting_engine_set_manual_actions",
      [folders](const CommandContext& call) -> support::Result<Value> {
        TRY_ASSIGN(const fs::path folder, meeting::meeting_dir(*folders, call.args.string("meetingId")));
        // `decoded` hands back the vector with no error to test, so the argument's shape is
        // covered by the `record_check` given at the end of this binding. Both must name the same
        // type.
        TRY(meeting::save_manual_action_items(folder, call.args.decoded<std::vector<meeting::ManualAction>>("items")));
        return Value();
      },
      {{"items", record_check<std::vector<meeting::ManualAction>>()}});
}

}  // namespace hesk::commands
