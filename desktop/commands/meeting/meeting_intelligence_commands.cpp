/*
 * Binds the commands for minutes, digests and chats: each body gathers its arguments and a bundle
 * of services, passes them with the blocking pool to the engine function that does the work, and
 * serialises the result or returns its error. The clock is taken from the application on each
 * call, while the environment and the folders come from what was captured at binding. The minutes
 * and the chat about one meeting need the managed engine state; the two digest commands work
 * without it.
 */
#include "desktop/commands/meeting/meeting_intelligence_commands.h"

#include <memory>
#include <utility>

#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/commands/meeting_chat_command.h"
#include "desktop/meeting/engine/commands/meeting_intelligence_command.h"
#include "desktop/meeting/intelligence/digest_chat.h"
#include "desktop/meeting/intelligence/meeting_digest.h"

namespace hesk::commands {

namespace {

using support::json::Value;

// The chat's view of the program: its clock, the environment of the commands, the pages' events
// and main thread. The pointers share the handle, so they stay valid while a chat streams.
meeting::MeetingChatServices chat_services(const CommandContext& call, const CommandServices& services,
                                           const std::shared_ptr<const support::Env>& env) {
  // A copy of the handle on the heap, owned jointly by both pointers below: each points at the
  // main thread or the events but counts as an owner of the copy. Pointers taken from `call`
  // itself would not prolong anything.
  auto app = std::make_shared<shell::AppHandle>(call.app);
  meeting::MeetingChatEvents events{std::shared_ptr<support::MainThread>(app, &app->shell().main_thread()),
                                    std::shared_ptr<support::AppEvents>(app, &app->events())};
  return meeting::MeetingChatServices{{call.app.shared_clock(), env}, std::move(events), services.folders};
}

}  // namespace

void bind_meeting_intelligence_commands(Dispatcher& dispatcher, const CommandServices& services) {
  // Copied once and shared by all four bodies, so later changes to services.env are not seen. The
  // lambdas capture `services` by value because they outlive this function's reference.
  auto env = std::make_shared<const support::Env>(services.env);
  dispatcher.bind("meeting_engine_chat", [services, env](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    // Filled by position, so the order must follow the fields of the struct: swapping two strings,
    // such as the request id and the question, would still compile.
    meeting::MeetingChatCommandArgs args{
        call.args.string("requestId"),        call.args.string("question"),
        call.args.optional_string("summary"), call.args.optional_string("transcriptOverride"),
        call.args.optional_string("notes"),   call.args.optional_string("meetingId")};
    TRY_ASSIGN(meeting::MeetingChatResult result,
               meeting::meeting_engine_chat(*state, chat_services(call, services, env), call.app.blocking_pool(),
                                            std::move(args)));
    return meeting::serialize_meeting_chat_result(result);
  });
  dispatcher.bind(
      "meeting_engine_digest_chat",
      [services, env](const CommandContext& call) -> support::Result<Value> {
        TRY_ASSIGN(meeting::MeetingChatResult result,
                   meeting::meeting_engine_digest_chat(
                       chat_services(call, services, env), call.app.blocking_pool(), call.args.string("requestId"),
                       call.args.string("question"), call.args.decoded<std::vector<meeting::DigestMeetingRef>>("refs"),
                       call.args.optional_string("digestSummary")));
        return meeting::serialize_meeting_chat_result(result);
      },
      {{"refs", record_check<std::vector<meeting::DigestMeetingRef>>()}});
  // The checked type given for "refs" at the end must stay the same as the type decoded in the
  // body. Unlike the chats, this bundle holds no events.
  dispatcher.bind("meeting_engine_generate_digest",
                  [services, env](const CommandContext& call) -> support::Result<Value> {
                    const meeting::MeetingDigestServices digest{{call.app.shared_clock(), env}, services.folders};
                    TRY_ASSIGN(meeting::DigestResult result,
                               meeting::meeting_engine_generate_digest(
                                   digest, call.app.blocking_pool(),
                                   call.args.decoded<std::vector<meeting::DigestMeetingRef>>("refs"),
                                   call.args.optional_string("missing")));
                    return support::json::to_value(result);
                  },
                  {{"refs", record_check<std::vector<meeting::DigestMeetingRef>>()}});
  dispatcher.bind(
      "meeting_engine_generate_intelligence", [services, env](const CommandContext& call) -> support::Result<Value> {
        TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
        const meeting::MeetingIntelligenceServices minutes{{call.app.shared_clock(), env}, services.folders};
        // Both values in the braces are optional strings matched by position, the meeting id
        // first; exchanged, they would compile unnoticed.
        TRY_ASSIGN(meeting::MeetingIntelligenceResult result,
                   meeting::meeting_engine_generate_intelligence(
                       *state, minutes, call.app.blocking_pool(),
                       {call.args.optional_string("meetingId"), call.args.optional_string("analysisContext")}));
        return support::json::to_value(result);
      });
}

}  // namespace hesk::commands
