// Every route the program calls, as one table: what goes on the wire (method, path, query,
// credential, body) against the fake backend service, and the route's time-out on a test clock
// against a listener that never answers.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/assistant_routes.h"
#include "desktop/backend_client/cloud_account.h"
#include "desktop/backend_client/history.h"
#include "desktop/backend_client/preferences.h"
#include "desktop/backend_client/retrain.h"
#include "desktop/backend_client/site_context.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/backend_client/usage.h"
#include "desktop/backend_client/vocabulary_routes.h"
#include "desktop/backend_client/voice_polish.h"
#include "desktop/backend_client/voice_routes.h"
#include "desktop/backend_client/voice_runs.h"
#include "desktop/backend_client/workspace.h"
#include "support/http/error.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/silent_listener.h"

namespace hesk::backend_client {
namespace {

using std::chrono::seconds;
using support::http::HttpClient;
using support::json::Object;
using support::json::Value;

// Builds a list of rows, each pairing a client call with the request and the failure text expected
// from it, and runs the list through two tests. The first makes the calls one after another
// against a single shared fake and compares the newest recorded request with the row. The second
// gives each row its own manual clock and listener, starts the call on another thread, and moves
// the clock up to and then onto the row's limit. A row's call takes the base address as an
// argument, so the same lambda serves both tests, and its result is flattened to one string where
// empty means success.
constexpr const char* kRouteSecret = "route-secret";
// The fake's own workspace and assistant tokens.
constexpr const char* kWorkspaceToken = "ws-token";
constexpr const char* kAssistantToken = "kelo-token";

// Empty for success, else the error text.
template <typename T, typename E>
std::string outcome(const std::expected<T, E>& result) {
  // The success value is dropped here, so a route that answers with a flag needs its own check in
  // the row before calling this. The branch below must be if constexpr: only the one that fits E
  // is compiled, since an ApiError is turned into text by display() while the other error type is
  // returned as the text itself.
  if (result) return {};
  if constexpr (std::is_same_v<E, ApiError>) {
    return result.error().display();
  } else {
    return result.error();
  }
}

using RouteCall = std::function<std::string(const HttpClient&, const std::string& base_url)>;

// The first test hands the same secret to the fake, and kBearer is built from it, so the three
// must stay in step.
BackendEndpoint backend_at(const std::string& base) { return {base, kRouteSecret}; }
// "org-9" is what the rows with an extra header expect back in x-tolvane-org-id; change both
// together.
WorkspaceConnection workspace_at(const std::string& base) { return {base, kWorkspaceToken, "org-9"}; }
// Always holds a connection. The direct flag decides the path: the rows expect /v1/kelo/threads
// for false and /api/tolvane/threads for true.
std::optional<AssistantConnection> assistant_at(const std::string& base, bool direct) {
  return AssistantConnection{base, kAssistantToken, direct};
}

// Rows fill this by position, so a new or moved member shifts the values of the whole table. Only
// a trailing member with a default can be left out; event_stream has a default too, but rows must
// still state it because call comes after it. The first test reads the request members, the second
// reads method, path, query, timeout and transport_text.
struct RouteCase {
  const char* name;
  const char* method;
  // Compared as exact text, so "run/1" must show up as run%2F1. The time-out test also appends it
  // to the base address to rebuild the URL.
  std::string path;  // as it reaches the server, still encoded
  // Written without the leading question mark; the time-out test adds one only when this is not
  // empty.
  std::string query;
  // The login and signup rows set none, which makes the test fail if the header is sent at all.
  std::optional<std::string> authorization;  // the header's value, none when it must be absent
  // Compared character by character, so key order and explicit nulls count. A form row leaves it
  // empty as well and lists its fields in parts.
  std::string body;                          // the JSON text sent, empty for none
  // Field names only; the contents of the fields are not compared.
  std::vector<std::string> parts;            // the multipart fields in order, for a form
  bool event_stream = false;                 // "Accept: text/event-stream"
  // None means that the route sets no deadline, and sends the row down the other branch of the
  // time-out test.
  std::optional<support::Duration> timeout;
  // Ends with the colon and space, because the time-out test joins it directly to the text of the
  // HTTP error.
  std::string transport_text;  // what a request without an answer says first
  RouteCall call;
  // Checked when present. A row without one says nothing about other headers, so it does not prove
  // that they are absent.
  std::optional<std::pair<std::string, std::string>> extra_header = std::nullopt;  // a header it must carry
};

// The prefix is wrapped in std::string because two plain C strings cannot be added. These three
// are set up before a test body runs, and route_cases() copies them into its rows.
const std::string kBearer = std::string("Bearer ") + kRouteSecret;
const std::string kWorkspaceBearer = std::string("Bearer ") + kWorkspaceToken;
const std::string kAssistantBearer = std::string("Bearer ") + kAssistantToken;

// Builds new rows on each call. Lambdas that need the payloads below capture them by copy, since
// the locals are gone once the function returns and a reference would dangle; the lambdas with an
// empty capture use only literals and constants.
std::vector<RouteCase> route_cases() {
  // The row expects this value's own dump() as the body, which pins that the route passes it on as
  // given, nulls included. The refine, text polish, telemetry, solve and classify payloads work in
  // the same way.
  const Value repair(Object{{"transcript", "t"},
                            {"previous_output", "p"},
                            {"target_app", "notes"},
                            {"output_language", nullptr},
                            {"audio_id", "aud-1"},
                            {"enriched_transcript", nullptr},
                            {"reason", "wrong word"}});
  const Value refine(Object{{"source_text", "s"}, {"previous_output", "p"}, {"tone", "casual"}});
  const Value text_polish(Object{{"text", "hi"}, {"target_app", "notes"}, {"tone_override", nullptr}});
  const Value telemetry(Object{{"paste_ok", true}});
  const Value solve(Object{{"transcript", "why"}});
  const Value classify(Object{{"recording_id", "rec-1"}, {"ai_output", "Jon"}, {"user_kept", "John"}});
  // Unlike the payloads above, this one is wrapped by its route: the row expects
  // {"dictation_trace_json":{"stages":[]}}, so the body is written out there instead of using
  // dump().
  const Value trace(Object{{"stages", support::json::Array{}}});
  // Stream events are dropped, because the table checks only the request and the final result of a
  // streaming call.
  auto ignore = [](VoiceStreamEvent) {};
  // Fields left unset must not reach the wire. Only the two set here appear in the expected body.
  PrefsUpdate update;
  update.output_language = "english";
  // Clearing is different from leaving unset: the row expects "groq_api_key":null, an explicit
  // null, where an untouched field has no key at all.
  update.groq_api_key = KeyUpdate::cleared();
  // With only these two inputs set, the form is expected to hold exactly audio and client_run_id;
  // an input that is not set must add no part.
  PolishInputs polish;
  polish.wav = "RIFF";
  polish.client_run_id = "run-1";
  ProblemTranscribeInputs problem;
  problem.wav = "RIFF";
  problem.client_run_id = "run-2";
  // One input turns into two form parts, pre_transcript and pre_transcript_meta. The second is
  // expected even though the meta is default-built.
  problem.pre_transcript = ProblemTranscript{"it crashes", TranscriptMeta{}};

  // Several rows pass ids with reserved characters on purpose. "rec 1" must arrive as rec%201,
  // "../rec" as ..%2Frec and "pe?1" as pe%3F1; sent raw, a slash would add a path segment and a
  // question mark would start the query, so the request would hit another route. Rows for plain
  // ids such as "run-1" show that a hyphen is left as it is.
  return {
      {"voice polish",
       "POST",
       "/v1/voice/polish",
       "",
       kBearer,
       "",
       {"audio", "client_run_id"},
       true,
       seconds(120),
       "glossmere request failed: ",
       [=](auto& c, auto& b) { return outcome(stream_voice_polish(c, backend_at(b), polish, ignore)); }},
      {"voice repair",
       "POST",
       "/v1/voice/repair",
       "",
       kBearer,
       repair.dump(),
       {},
       true,
       seconds(120),
       "voice repair request failed: ",
       [=](auto& c, auto& b) { return outcome(stream_voice_repair(c, backend_at(b), repair, ignore)); }},
      {"refine last",
       "POST",
       "/v1/text/refine-last",
       "",
       kBearer,
       refine.dump(),
       {},
       true,
       seconds(120),
       "text refine request failed: ",
       [=](auto& c, auto& b) { return outcome(stream_text_refine_last(c, backend_at(b), refine, ignore)); }},
      {"text polish",
       "POST",
       "/v1/text/polish",
       "",
       kBearer,
       text_polish.dump(),
       {},
       true,
       seconds(120),
       "text polish request failed: ",
       [=](auto& c, auto& b) { return outcome(stream_text_polish(c, backend_at(b), text_polish, ignore)); }},
      {"latest failed run",
       "GET",
       "/v1/voice-runs/latest-failed",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "latest failed voice run failed: ",
       [](auto& c, auto& b) { return outcome(fetch_latest_failed_voice_run(c, backend_at(b))); }},
      {"mark run failed, the id encoded",
       "POST",
       "/v1/voice-runs/run%2F1/failed",
       "",
       kBearer,
       R"({"error_code":"sse_missing_done","message":"no done","retryable":true,"owned_by_tolvane":true,)"
       R"("diagnostic":{"error_code":"sse_missing_done","message":"no done","owned_by_tolvane":true}})",
       {},
       false,
       std::nullopt,
       "mark voice run failed request failed: ",
       [](auto& c, auto& b) -> std::string {
         // Only the id and the message are passed in. The error code, the two true flags and the
         // nested diagnostic, which repeats code and message, are added by the route, so the
         // expected body pins those as well.
         auto linked = mark_voice_run_failed(c, backend_at(b), "run/1", "no done");
         // A successful result can still hold false, which outcome() would report as success. The
         // text returned here makes the first test fail in that case; a real error falls through
         // to outcome().
         if (linked && !*linked) return "not linked";
         return outcome(linked);
       }},
      {"mark paste",
       "POST",
       "/v1/voice-runs/run-1/paste",
       "",
       kBearer,
       R"({"paste_success":false})",
       {},
       false,
       std::nullopt,
       "mark voice paste request failed: ",
       [](auto& c, auto& b) { return outcome(mark_voice_paste(c, backend_at(b), "run-1", false)); }},
      {"dictation trace",
       "POST",
       "/v1/observability/dictation/rec%201/trace",
       "",
       kBearer,
       R"({"dictation_trace_json":{"stages":[]}})",
       {},
       false,
       seconds(10),
       "patch dictation trace failed: ",
       [=](auto& c, auto& b) { return outcome(send_dictation_trace(c, backend_at(b), "rec 1", trace)); }},
      {"telemetry patch",
       "PATCH",
       "/v1/telemetry/runs/run-1",
       "",
       kBearer,
       telemetry.dump(),
       {},
       false,
       seconds(3),
       "telemetry patch failed: ",
       [=](auto& c, auto& b) { return outcome(patch_telemetry_run(c, backend_at(b), "run-1", telemetry)); }},
      {"site context",
       "POST",
       "/v1/site-context",
       "",
       kBearer,
       R"({"host":"example.org","target_app":"chromium"})",
       {},
       false,
       std::nullopt,
       "record site failed: ",
       [](auto& c, auto& b) { return outcome(send_site_context(c, backend_at(b), "example.org", "chromium")); }},
      {"problem transcribe",
       "POST",
       "/v1/problem/transcribe",
       "",
       kBearer,
       "",
       {"audio", "client_run_id", "pre_transcript", "pre_transcript_meta"},
       false,
       seconds(90),
       "problem transcribe request failed: ",
       [=](auto& c, auto& b) { return outcome(problem_transcribe(c, backend_at(b), problem)); }},
      {"problem solve",
       "POST",
       "/v1/problem/solve",
       "",
       kBearer,
       solve.dump(),
       {},
       false,
       seconds(120),
       "problem solve request failed: ",
       [=](auto& c, auto& b) { return outcome(problem_solve(c, backend_at(b), solve)); }},

      {"history without before",
       "GET",
       "/v1/history",
       "limit=20",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "get history failed: ",
       [](auto& c, auto& b) { return outcome(fetch_history(c, backend_at(b), 20, std::nullopt)); }},
      {"history before a time",
       "GET",
       "/v1/history",
       "limit=5&before=1700000000000",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "get history failed: ",
       [](auto& c, auto& b) { return outcome(fetch_history(c, backend_at(b), 5, 1700000000000)); }},
      {"delete recording",
       "DELETE",
       "/v1/recordings/rec-1",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "delete recording failed: ",
       [](auto& c, auto& b) { return outcome(delete_recording(c, backend_at(b), "rec-1")); }},
      {"recording audio",
       "GET",
       "/v1/recordings/..%2Frec/audio",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "audio fetch failed: ",
       [](auto& c, auto& b) { return outcome(fetch_recording_audio(c, backend_at(b), "../rec")); }},
      {"app usage",
       "GET",
       "/v1/history/apps",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "get app usage failed: ",
       [](auto& c, auto& b) { return outcome(get_app_usage(c, backend_at(b))); }},
      {"site usage",
       "GET",
       "/v1/history/sites",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "get site usage failed: ",
       [](auto& c, auto& b) { return outcome(get_site_usage(c, backend_at(b))); }},

      {"get preferences",
       "GET",
       "/v1/preferences",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "get prefs failed: ",
       [](auto& c, auto& b) { return outcome(fetch_preferences(c, backend_at(b))); }},
      {"patch preferences",
       "PATCH",
       "/v1/preferences",
       "",
       kBearer,
       R"({"output_language":"english","groq_api_key":null})",
       {},
       false,
       std::nullopt,
       "patch prefs failed: ",
       [=](auto& c, auto& b) { return outcome(patch_prefs(c, backend_at(b), update)); }},

      {"list vocabulary",
       "GET",
       "/v1/vocabulary",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "list vocab failed: ",
       [](auto& c, auto& b) { return outcome(list_vocabulary(c, backend_at(b))); }},
      {"add term",
       "POST",
       "/v1/vocabulary",
       "",
       kBearer,
       R"({"term":"C++"})",
       {},
       false,
       std::nullopt,
       "add vocab failed: ",
       [](auto& c, auto& b) { return outcome(add_vocabulary_term(c, backend_at(b), "C++")); }},
      {"patch term",
       "PATCH",
       "/v1/vocabulary/C%2B%2B%20%2F%20C%23",
       "",
       kBearer,
       R"({"meaning":"languages"})",
       {},
       false,
       std::nullopt,
       "patch vocab failed: ",
       [](auto& c, auto& b) {
         // The term covers four encodings at once: plus becomes %2B, space %20, slash %2F and hash
         // %23, giving C%2B%2B%20%2F%20C%23. The two unset fields are left out of the body, not
         // sent as null.
         return outcome(patch_vocabulary_term(c, backend_at(b), "C++ / C#", {"languages", std::nullopt, std::nullopt}));
       }},
      {"delete term",
       "DELETE",
       "/v1/vocabulary/C%2B%2B%20%2F%20C%23",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "delete vocab failed: ",
       [](auto& c, auto& b) { return outcome(delete_vocabulary_term(c, backend_at(b), "C++ / C#")); }},
      {"star term",
       "POST",
       "/v1/vocabulary/%C3%A9t%C3%A9/star",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "star vocab failed: ",
       [](auto& c, auto& b) -> std::string {
         // The UTF-8 bytes of a non-ASCII term, written as escapes. Each byte is encoded by
         // itself, so C3 A9 becomes %C3%A9 while the plain t stays. The t also ends the hex escape
         // before it; a letter from a to f in its place would be read as part of the number.
         auto starred = star_vocabulary_term(c, backend_at(b), "\xC3\xA9t\xC3\xA9");
         // As with the failed-run row, a false inside a successful result has to be turned into an
         // error text by hand.
         if (starred && !*starred) return "not starred";
         return outcome(starred);
       }},
      {"reset vocabulary",
       "DELETE",
       "/v1/vocabulary/all",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "reset vocab failed: ",
       [](auto& c, auto& b) { return outcome(reset_all_vocabulary(c, backend_at(b))); }},
      {"aliases",
       "GET",
       "/v1/vocabulary/aliases",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "list vocab aliases failed: ",
       [](auto& c, auto& b) { return outcome(list_vocabulary_aliases(c, backend_at(b))); }},
      {"classify edit",
       "POST",
       "/v1/classify-edit",
       "",
       kBearer,
       classify.dump(),
       {},
       false,
       seconds(20),
       "classify edit failed: ",
       [=](auto& c, auto& b) { return outcome(classify_edit(c, backend_at(b), classify)); }},
      {"edit feedback",
       "POST",
       "/v1/edit-feedback",
       "",
       kBearer,
       R"({"recording_id":"rec-1","user_kept":"John","target_app":null})",
       {},
       false,
       std::nullopt,
       "submit feedback failed: ",
       [](auto& c, auto& b) { return outcome(submit_edit_feedback(c, backend_at(b), "rec-1", "John", std::nullopt)); }},
      {"pending edits",
       "GET",
       "/v1/pending-edits",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "get pending edits failed: ",
       [](auto& c, auto& b) { return outcome(get_pending_edits(c, backend_at(b))); }},
      {"resolve pending edit",
       "POST",
       "/v1/pending-edits/pe%3F1/resolve",
       "",
       kBearer,
       R"({"action":"accept"})",
       {},
       false,
       std::nullopt,
       "resolve pending edit failed: ",
       [](auto& c, auto& b) { return outcome(resolve_pending_edit(c, backend_at(b), "pe?1", "accept")); }},
      {"dismiss pending edit",
       "POST",
       "/v1/pending-edits/pe-1/dismiss",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "dismiss pending edit failed: ",
       [](auto& c, auto& b) { return outcome(dismiss_pending_edit(c, backend_at(b), "pe-1")); }},
      {"next review session",
       "GET",
       "/v1/edit-review-sessions/next",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(5),
       "get next edit review session failed: ",
       [](auto& c, auto& b) { return outcome(get_next_edit_review_session(c, backend_at(b))); }},
      {"skip review session",
       "POST",
       "/v1/edit-review-sessions/rev-1/skip",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(5),
       "skip edit review session failed: ",
       [](auto& c, auto& b) { return outcome(skip_edit_review_session(c, backend_at(b), "rev-1")); }},
      {"confirm term with context",
       "POST",
       "/v1/confirm-term",
       "",
       kBearer,
       R"({"term":"John","original":"Jon","action":"learn","recording_id":null,"context":"hi John"})",
       {},
       false,
       std::nullopt,
       "confirm-term failed: ",
       [](auto& c, auto& b) {
         // The two optional fields behave differently when unset. Here the missing recording id is
         // sent as "recording_id":null; the next row leaves out the context and expects no context
         // key at all.
         return outcome(confirm_term(c, backend_at(b), {"John", "Jon", "learn", std::nullopt, "hi John"}));
       }},
      {"confirm term from the notch",
       "POST",
       "/v1/confirm-term",
       "",
       kBearer,
       R"({"term":"John","original":"Jon","action":"learn","recording_id":"rec-1"})",
       {},
       false,
       std::nullopt,
       "confirm-term failed: ",
       [](auto& c, auto& b) {
         // The reverse of the row above: the id is given and the context is not, so the body ends
         // after recording_id.
         return outcome(confirm_term(c, backend_at(b), {"John", "Jon", "learn", "rec-1", std::nullopt}));
       }},
      {"block correction",
       "POST",
       "/v1/block-correction",
       "",
       kBearer,
       R"({"variant":"Jon","wrong_replacement":"John"})",
       {},
       false,
       std::nullopt,
       "block-correction failed: ",
       [](auto& c, auto& b) { return outcome(block_correction(c, backend_at(b), "Jon", "John")); }},
      {"confirm batch",
       "POST",
       "/v1/confirm-batch",
       "",
       kBearer,
       R"({"items":[{"original":"Jon","corrected":"John","context":null,"tag":null}],"recording_id":null,)"
       R"("review_session_id":"rev-1"})",
       {},
       false,
       seconds(10),
       "confirm batch failed: ",
       [](auto& c, auto& b) {
         // The outer braces are the list and the inner ones its single item. Unset values are sent
         // as null here, both context and tag inside the item and the recording id beside the
         // list.
         return outcome(send_confirm_batch(c, backend_at(b), {{"Jon", "John", std::nullopt, std::nullopt}},
                                           std::nullopt, "rev-1"));
       }},
      {"retrain status",
       "GET",
       "/v1/retrain-status",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(3),
       "retrain status failed: ",
       [](auto& c, auto& b) { return outcome(fetch_retrain_status(c, backend_at(b))); }},

      {"cloud status",
       "GET",
       "/v1/cloud/status",
       "",
       kBearer,
       "",
       {},
       false,
       std::nullopt,
       "cloud status failed: ",
       [](auto& c, auto& b) { return outcome(fetch_cloud_status(c, backend_at(b))); }},
      {"store cloud token",
       "PUT",
       "/v1/cloud/token",
       "",
       kBearer,
       R"({"token":"tok-1"})",
       {},
       false,
       seconds(5),
       "store token failed: ",
       [](auto& c, auto& b) { return outcome(store_cloud_token(c, backend_at(b), "tok-1")); }},
      {"store enterprise token",
       "PUT",
       "/v1/cloud/token",
       "",
       kBearer,
       R"({"token":"ws","email":"e@x.test","server_url":"https://ws.test","org_name":"Org"})",
       {},
       false,
       seconds(5),
       "store enterprise token failed: ",
       [](auto& c, auto& b) {
         // The values map by position to token, email, server_url and org_name. Method and path
         // are the same as for the cloud token, so the body and the error prefix are what tell the
         // two rows apart.
         return outcome(store_enterprise_token(c, backend_at(b), {"ws", "e@x.test", "https://ws.test", "Org"}));
       }},
      {"clear token",
       "DELETE",
       "/v1/cloud/token",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(5),
       "clear token failed: ",
       [](auto& c, auto& b) { return outcome(clear_cloud_token(c, backend_at(b))); }},
      {"enterprise status",
       "GET",
       "/v1/enterprise/status",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(2),
       "enterprise status failed: ",
       [](auto& c, auto& b) { return outcome(fetch_enterprise_status(c, backend_at(b))); }},
      {"set active org",
       "PUT",
       "/v1/cloud/active-org",
       "",
       kBearer,
       R"({"active_org_id":"org-1"})",
       {},
       false,
       seconds(5),
       "set active org failed: ",
       [](auto& c, auto& b) { return outcome(set_cloud_active_org(c, backend_at(b), "org-1")); }},
      {"clear active org",
       "PUT",
       "/v1/cloud/active-org",
       "",
       kBearer,
       R"({"active_org_id":null})",
       {},
       false,
       seconds(5),
       "set active org failed: ",
       [](auto& c, auto& b) { return outcome(set_cloud_active_org(c, backend_at(b), std::nullopt)); }},
      {"invite",
       "POST",
       "/v1/invite",
       "",
       kBearer,
       R"({"to":"friend@x.test"})",
       {},
       false,
       std::nullopt,
       "invite request failed: ",
       [](auto& c, auto& b) { return outcome(send_invite_email(c, backend_at(b), "friend@x.test")); }},
      {"openai initiate",
       "POST",
       "/v1/openai-oauth/initiate",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(10),
       "initiate failed: ",
       [](auto& c, auto& b) { return outcome(openai_initiate(c, backend_at(b))); }},
      {"openai status",
       "GET",
       "/v1/openai-oauth/status",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(5),
       "status failed: ",
       [](auto& c, auto& b) { return outcome(openai_status(c, backend_at(b))); }},
      {"openai disconnect",
       "DELETE",
       "/v1/openai-oauth/disconnect",
       "",
       kBearer,
       "",
       {},
       false,
       seconds(5),
       "disconnect failed: ",
       [](auto& c, auto& b) { return outcome(openai_disconnect(c, backend_at(b))); }},

      {"workspace orgs",
       "GET",
       "/v1/orgs",
       "",
       kWorkspaceBearer,
       "",
       {},
       false,
       seconds(10),
       "list orgs failed: ",
       [](auto& c, auto& b) { return outcome(workspace_list_orgs(c, workspace_at(b))); },
       std::pair<std::string, std::string>{"x-tolvane-org-id", "org-9"}},
      {"workspace activate",
       "POST",
       "/v1/orgs/org-2/activate",
       "",
       kWorkspaceBearer,
       "",
       {},
       false,
       seconds(10),
       "activate org failed: ",
       [](auto& c, auto& b) { return outcome(workspace_activate_org(c, workspace_at(b), "org-2")); }},
      {"workspace deactivate",
       "POST",
       "/v1/orgs/deactivate",
       "",
       kWorkspaceBearer,
       "",
       {},
       false,
       seconds(10),
       "deactivate org failed: ",
       [](auto& c, auto& b) { return outcome(workspace_deactivate_org(c, workspace_at(b))); }},
      {"profile insights",
       "GET",
       "/v1/runtime/profile/insights",
       "",
       kWorkspaceBearer,
       "",
       {},
       false,
       seconds(10),
       "profile insights failed: ",
       [](auto& c, auto& b) { return outcome(workspace_profile_insights(c, workspace_at(b))); },
       std::pair<std::string, std::string>{"x-tolvane-org-id", "org-9"}},
      {"app buckets",
       "GET",
       "/v1/runtime/profile/buckets",
       "",
       kWorkspaceBearer,
       "",
       {},
       false,
       seconds(10),
       "app buckets failed: ",
       [](auto& c, auto& b) { return outcome(workspace_app_buckets(c, workspace_at(b))); },
       std::pair<std::string, std::string>{"x-tolvane-org-id", "org-9"}},
      {"set app bucket",
       "POST",
       "/v1/runtime/profile/buckets/override",
       "",
       kWorkspaceBearer,
       R"({"app_key":"notes","bucket_key":"writing"})",
       {},
       false,
       seconds(10),
       "set app bucket failed: ",
       [](auto& c, auto& b) { return outcome(workspace_set_app_bucket(c, workspace_at(b), "notes", "writing")); },
       std::pair<std::string, std::string>{"x-tolvane-org-id", "org-9"}},

      {"cloud login",
       "POST",
       "/v1/auth/login",
       "",
       std::nullopt,
       R"({"email":"a@x.test","password":"pw"})",
       {},
       false,
       seconds(15),
       "cloud login failed: ",
       [](auto& c, auto& b) {
         // This route takes no endpoint argument; it finds its server through CLOUD_API_URL, so
         // the test address is put into an environment made for this call. Email and password
         // travel in the body, and no Authorization header may be sent.
         return outcome(cloud_authenticate(c, support::Env::hermetic().set("CLOUD_API_URL", b), CloudAuthKind::Login,
                                           "a@x.test", "pw"));
       }},
      {"cloud signup",
       "POST",
       "/v1/auth/signup",
       "",
       std::nullopt,
       R"({"email":"a@x.test","password":"pw"})",
       {},
       false,
       seconds(15),
       "cloud signup failed: ",
       [](auto& c, auto& b) {
         // Same body as the login row. The kind alone switches the last path segment and the error
         // prefix.
         return outcome(cloud_authenticate(c, support::Env::hermetic().set("CLOUD_API_URL", b), CloudAuthKind::Signup,
                                           "a@x.test", "pw"));
       }},

      {"assistant threads, stored server",
       "GET",
       "/v1/kelo/threads",
       "page=1&pageSize=30",
       kAssistantBearer,
       "",
       {},
       false,
       kAssistantThreadsTimeout,
       "kelo unreachable: ",
       [](auto& c, auto& b) { return outcome(kelo_list_threads(c, assistant_at(b, false))); }},
      {"assistant threads, direct address",
       "GET",
       "/api/tolvane/threads",
       "page=1&pageSize=30",
       kAssistantBearer,
       "",
       {},
       false,
       kAssistantThreadsTimeout,
       "kelo unreachable: ",
       [](auto& c, auto& b) { return outcome(kelo_list_threads(c, assistant_at(b + "//", true))); }},
      {"assistant thread",
       "GET",
       "/v1/kelo/threads/t%201",
       "page=1&pageSize=50",
       kAssistantBearer,
       "",
       {},
       false,
       kAssistantThreadsTimeout,
       "kelo unreachable: ",
       [](auto& c, auto& b) { return outcome(kelo_fetch_thread(c, assistant_at(b, false), "t 1")); }},
  };
}

// Makes a client for a single call. The request test passes a null clock, the time-out test its
// manual one.
HttpClient client_on(std::shared_ptr<support::Clock> clock) {
  return HttpClient({std::move(clock), std::make_shared<const support::Env>(support::Env::hermetic())});
}

// Fixes the type to an optional string, so one comparison covers both text and absence: a missing
// header equals none and never equals a literal.
std::optional<std::string> header_of(const testing::FakeRequest& request, std::string_view name) {
  return request.header(name);
}

// Rows run in table order against one fake, whose list of received requests keeps growing, so each
// row looks only at the last entry.
TEST(RouteTable, EachRouteSendsItsRequest) {
  testing::FakeBackendProgram fake(kRouteSecret);
  // Stops the test here if the fake did not start, since the base address below would be of no
  // use.
  ASSERT_TRUE(fake.ok());
  // Number of requests recorded before the current row.
  std::size_t seen = 0;
  for (const RouteCase& c : route_cases()) {
    // The client is a temporary that lives until the call returns, so no client state carries over
    // from row to row.
    const std::string error = c.call(client_on(nullptr), fake.base_url());
    EXPECT_EQ(error, "") << c.name;
    // Held in a local because the request reference below points into it.
    auto received = fake.received();
    // Exactly one new request per call, so a retry or a helper request fails the row. It has to be
    // an ASSERT: with nothing received, back() on the empty list would be undefined. If the first
    // row sent two, the sizes would be 2 against 1 and the message would say 2 requests.
    ASSERT_EQ(received.size(), seen + 1) << c.name << " sent " << received.size() - seen << " requests";
    const testing::FakeRequest& request = received.back();
    seen = received.size();
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.path, c.path) << c.name;
    EXPECT_EQ(request.query, c.query) << c.name;
    EXPECT_EQ(header_of(request, "Authorization"), c.authorization) << c.name;
    EXPECT_EQ(request.body, c.body) << c.name;
    // Rows without a JSON body skip this check, forms among them, as their content type is not
    // JSON.
    if (!c.body.empty()) {
      EXPECT_EQ(header_of(request, "Content-Type"), "application/json") << c.name;
    }
    std::vector<std::string> parts;
    // Order and repeats count, because whole lists are compared; a row that is not a form expects
    // an empty list.
    for (const auto& part : request.parts) parts.push_back(part.name);
    EXPECT_EQ(parts, c.parts) << c.name;
    // Checks both directions: streaming rows must ask for an event stream, and the others must
    // not. A missing Accept header compares as false.
    EXPECT_EQ(header_of(request, "Accept") == "text/event-stream", c.event_stream) << c.name;
    if (c.extra_header) {
      EXPECT_EQ(header_of(request, c.extra_header->first), c.extra_header->second) << c.name;
    }
  }
}

// No real time has to pass for the limits: the test thread moves the clock while the call is
// blocked on another thread. Real time only bounds how long a stuck call may hold up the test.
TEST(RouteTable, EachRouteHasItsTimeOutOnTheTestClock) {
  for (const RouteCase& c : route_cases()) {
    // Shared, because the client inside the running call holds the same clock that the test thread
    // advances.
    auto clock = std::make_shared<support::ManualClock>();
    // Declared before the listener, so that a failed check stops the listener (which ends the
    // call) before the future waits for it.
    std::future<std::string> running;
    test_http::SilentListener silent;
    const std::string base = silent.url();
    // The async policy is required. A deferred call would start only in get(), so the listener
    // would never see a request and the wait below could not succeed.
    running = std::async(std::launch::async, [&] { return c.call(client_on(clock), base); });
    // Waits until the request has arrived before looking at the clock; otherwise the waiter count
    // could be read before the call had set its deadline. The text leaves out the query, for
    // example "GET /v1/history".
    ASSERT_TRUE(silent.wait_received(std::string(c.method) + " " + c.path)) << c.name;
    if (!c.timeout) {
      // No deadline of its own: nothing waits on the clock, and only the peer going away ends it.
      EXPECT_EQ(clock->waiter_count(), 0u) << c.name;
      // A day is far beyond 120 seconds, the longest limit written out in the rows, and costs
      // nothing on a manual clock.
      clock->advance(std::chrono::hours(24));
      // Has to come before the wait below, because closing the listener is what ends a call
      // without a deadline.
      silent.stop();
      // Bounds the wait in real time. It is an ASSERT since get() on a call that is still running
      // would block without limit.
      ASSERT_EQ(running.wait_for(testing::kRealBound), std::future_status::ready) << c.name;
      // Only the prefix is compared here; the rest depends on how the broken connection is
      // reported.
      EXPECT_TRUE(running.get().starts_with(c.transport_text)) << c.name;
      continue;
    }
    // One waiter is the route's single total deadline. None would mean that the limit is missing,
    // more than one that something else waits on the clock too.
    ASSERT_EQ(clock->waiter_count(), 1u) << c.name;
    // Stops one millisecond short: for a limit of 120 seconds the clock moves by 119,999 ms and
    // the deadline must still be pending.
    clock->advance(*c.timeout - std::chrono::milliseconds(1));
    EXPECT_EQ(clock->waiter_count(), 1u) << c.name << ": the deadline came early";
    // Brings the clock exactly onto the limit, so the deadline has to fire at that moment and not
    // only after it. Together the two steps pin the value to the millisecond.
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(running.wait_for(testing::kRealBound), std::future_status::ready) << c.name;
    // Rebuilds the full URL expected in the error. The parentheses are needed because + binds
    // tighter than the conditional. For the direct assistant row the call gets the base with "//"
    // added, yet the URL here has none, so the route must strip the trailing slashes.
    const std::string url = base + c.path + (c.query.empty() ? "" : "?" + c.query);
    // Made with the library's own factory instead of fixed wording, so the comparison follows the
    // library's text for this URL, phase and duration.
    const auto timeout = support::http::HttpError::timeout(url, support::http::TimeoutPhase::Total, *c.timeout);
    // Compares the whole text, prefix and time-out together. get() can be used only once per
    // future, which is why the branch without a deadline leaves through continue after its own
    // call.
    EXPECT_EQ(running.get(), c.transport_text + timeout.display()) << c.name;
  }
}

}  // namespace
}  // namespace hesk::backend_client
