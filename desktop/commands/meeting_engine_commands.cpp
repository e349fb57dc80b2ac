/*
 * Connects the meeting engine's session and read commands to the engine, turning each result into
 * the JSON reply. Start and stop go through the processing object, which drives a session, while
 * the two reads go to the engine state directly; both objects are looked up on each call under the
 * same parameter name.
 */
#include "desktop/commands/meeting_engine_commands.h"

#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/meeting_processing.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "support/json/record.h"

namespace hesk::commands {

using support::json::Value;

void bind_meeting_engine_commands(Dispatcher& dispatcher) {
  dispatcher.bind("meeting_engine_start_session", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto meetings, managed<meeting::EngineMeetingProcessing>(call, "state"));
    // The meeting id may be left out, and its absence is passed on as an empty optional. A refused
    // start returns its error here, before a status is built.
    TRY_ASSIGN(meeting::MeetingEngineStatus status, meetings->start_session(call.args.optional_string("meetingId")));
    return meeting::engine_status_value(status);
  });
  dispatcher.bind("meeting_engine_stop_session", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto meetings, managed<meeting::EngineMeetingProcessing>(call, "state"));
    return meeting::engine_status_value(meetings->stop_session());
  });
  dispatcher.bind("meeting_engine_get_status", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    return meeting::engine_status_value(
        meeting::meeting_engine_get_status(*state, call.app.shell().main_thread(), call.app.events()));
  });
  dispatcher.bind("meeting_engine_get_live_transcript", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    return support::json::to_value(meeting::meeting_engine_get_live_transcript(*state));
  });
}

}  // namespace hesk::commands
