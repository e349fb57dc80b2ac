// The fake's route table. Every route of the real service is a row here, with an answer its
// client can read; the control routes under "/__fake/" let a test steer the fake (the polish
// script, a fixed answer in place of any route's own) and read back what it received.

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/base/env.h"
#include "support/json/value.h"
#include "testing/fake_backend_service/fake_service.h"
#include "testing/fake_backend_service/polish_scripts.h"

namespace fake_backend {

namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

// How long a trickling body goes on at most, and its rhythm.
constexpr auto kTrickleGap = std::chrono::milliseconds(50);
// With the gap of 50 ms this allows about 60 seconds of trickling (1200 x 50 ms) before the body
// is ended normally.
constexpr int kTrickleLines = 1200;

// Any mode not named here, "ok" included, answers 200.
int health_status(const std::string& mode) {
  if (mode == "no-content") return 204;
  if (mode == "not-found") return 404;
  if (mode == "unavailable") return 503;
  return 200;
}

void health(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  res.status = health_status(state.options().health);
  // A 204 must not carry a body. The 404 and 503 answers still say "ok" in theirs, so a client has
  // to judge health by the status alone.
  if (res.status != 204) res.set_content("{\"status\":\"ok\"}", "application/json");
}

// Writes two lower-case digits per byte, so that bytes which are not valid text can travel inside
// JSON. The casts matter where char is signed: the byte C3 would otherwise be negative and index
// before the table. With them it gives 12 and 3, so "c3".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return out;
}

// The progress of one streamed answer. Each response has its own, so two clients reading the same
// script do not move each other's position.
struct StreamState {
  const PolishScript* script = nullptr;
  std::size_t next = 0;
  int trickled = 0;
};

// Answers all four polish and repair rows from the script chosen at the moment of the request. A
// later change of script therefore affects new requests, while a stream already running keeps the
// one it began with. The null check is needed because main.cpp accepts any script name at start.
void voice_polish(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  const PolishScript* script = find_polish_script(state.polish_script());
  if (script == nullptr) {
    res.status = 500;
    res.set_content("unknown polish script", "text/plain");
    return;
  }
  res.status = script->status;
  // An answer other than 200 goes out as one complete body, so the chunk borders and the trickle
  // setting have no effect on it.
  if (script->status != 200) {
    res.set_content(script->body(), script->content_type);
    return;
  }
  // The server calls the provider after this handler has returned, so its state cannot be a local
  // variable. It is shared because the provider is stored in a std::function, which needs a
  // copyable callable.
  auto stream = std::make_shared<StreamState>();
  stream->script = script;
  // The library calls this again and again until the sink is done or false is returned. Each call
  // sends at most one piece, which keeps the script's chunks apart on the wire. For "normal" the
  // first call sends the whole text and the second ends the body.
  res.set_chunked_content_provider(script->content_type, [stream](std::size_t, httplib::DataSink& sink) {
    const auto& chunks = stream->script->chunks;
    if (stream->next < chunks.size()) {
      const std::string& chunk = chunks[stream->next++];
      return sink.write(chunk.data(), chunk.size());
    }
    // The count goes up only for a trickling script. Once it reaches the limit, control falls
    // through to the normal end below.
    if (stream->script->trickle && stream->trickled++ < kTrickleLines) {
      std::this_thread::sleep_for(kTrickleGap);
      static constexpr std::string_view kComment = ": still working\n";
      return sink.write(kComment.data(), kComment.size());  // false once the client has gone
    }
    // Marks the end of the chunked body. Without it the provider would be called again and the
    // client would go on waiting.
    sink.done();
    return true;
  });
}

// The raw body is the name itself, not JSON, and must match exactly: "slow" is accepted, while
// "slow" with a line end after it answers 400 and leaves the current script in place.
void set_polish_script(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  if (find_polish_script(request.body) == nullptr) {
    res.status = 400;
    res.set_content("unknown polish script", "text/plain");
    return;
  }
  state.set_polish_script(request.body);
  res.status = 204;
}

// Works on a copy of the received list, so requests arriving meanwhile cannot disturb the loop.
// Headers go out as name and value pairs, not as an object, so that repeated names and their order
// survive. Bodies and part contents are in hex: a body of "hi" is reported as "6869".
void received(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  Array out;
  for (const ReceivedRequest& request : state.received()) {
    Array headers;
    for (const auto& [name, value] : request.headers) headers.emplace_back(Array{Value(name), Value(value)});
    Array parts;
    for (const ReceivedPart& part : request.parts) {
      parts.emplace_back(Object{{"name", part.name},
                                {"file_name", part.file_name},
                                {"content_type", part.content_type},
                                {"content_hex", hex(part.content)}});
    }
    out.emplace_back(Object{{"method", request.method},
                            {"path", request.path},
                            {"query", request.query},
                            {"headers", std::move(headers)},
                            {"body_hex", hex(request.body)},
                            {"parts", std::move(parts)}});
  }
  res.set_content(Value(std::move(out)).dump(), "application/json");
}

// Lets a test see how the program under test started the fake. The port is taken from the state,
// because the one in the options may be 0, which asks for any free port.
void info(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  const support::Env env = support::Env::process();
  Object keys;
  for (const char* name : {"GATEWAY_API_KEY", "GEMINI_API_KEY", "DEEPINFRA_API_KEY"}) {
    auto value = env.get(name);
    // A variable that is not found is listed as null instead of being left out, so the three names
    // are there in each answer.
    keys.insert_or_assign(name, value ? Value(*value) : Value(nullptr));
  }
  Array args;
  for (const std::string& arg : state.options().args) args.emplace_back(arg);
  Object body{{"pid", static_cast<std::int64_t>(::getpid())},
              {"port", state.port()},
              {"args", std::move(args)},
              {"env", std::move(keys)}};
  res.set_content(Value(std::move(body)).dump(), "application/json");
}

// A fixed JSON answer.
std::function<void(ServiceState&, const ReceivedRequest&, httplib::Response&)> answer(int status, Value body) {
  // The closure owns its copy of the body and cannot change it, so every request to the row gets
  // the same answer, and the table does not depend on the values it was built from.
  return [status, body = std::move(body)](ServiceState&, const ReceivedRequest&, httplib::Response& res) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
}

// An answer with no body.
std::function<void(ServiceState&, const ReceivedRequest&, httplib::Response&)> no_content() {
  return [](ServiceState&, const ReceivedRequest&, httplib::Response& res) { res.status = 204; };
}

// Sets the whole answer and returns nothing, so that a handler can refuse and stop in one step
// with "return bad_request(...)". The reason goes through the JSON writer, which takes care of
// quotes in it.
void bad_request(httplib::Response& res, std::string_view why) {
  res.status = 400;
  res.set_content(Value(Object{{"error", why}}).dump(), "application/json");
}

// For a failure on the fake's own side, such as a sign-in file that cannot be written. The 500
// lets a test tell it from a request the fake refused with 400.
void server_error(httplib::Response& res, std::string_view why) {
  res.status = 500;
  res.set_content(Value(Object{{"error", why}}).dump(), "application/json");
}

// One row of the history. Its ids "rec-1" and "aud-1" are those in the done event of the "normal"
// script, and the sample review session names "rec-1" too, so change them together. Three fields
// are null, so a client must accept rows without a final text, an embedding time or an enriched
// transcript.
Value sample_recording() {
  return Value(Object{{"id", "rec-1"},
                      {"timestamp_ms", 1704067200000},
                      {"transcript", "hello world"},
                      {"polished", "Hello, world."},
                      {"final_text", nullptr},
                      {"word_count", 2},
                      {"recording_seconds", 1.5},
                      {"model_used", "polish-small"},
                      {"confidence", 0.9},
                      {"transcribe_ms", 120},
                      {"embed_ms", nullptr},
                      {"polish_ms", 340},
                      {"target_app", "notes"},
                      {"edit_count", 0},
                      {"source", "dictation"},
                      {"audio_id", "aud-1"},
                      {"enriched_transcript", nullptr}});
}

// The vocabulary and the edit queues keep what the desktop program changes, so that a page
// reloading after a change sees it.
std::string term_of(const ReceivedRequest& request) { return percent_decoded(request.params.at("term")); }

void list_terms(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  res.set_content(state.vocabulary().dump(), "application/json");
}

// The term comes from JSON and is taken as it is, while the other term routes decode theirs from
// the path. Both reach the state as plain text, so a term added as "a b" is the one that
// "/v1/vocabulary/a%20b" addresses.
void add_term(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  auto body = Value::parse(request.body);
  if (!body || !(*body)["term"].is_string()) return bad_request(res, "term missing");
  state.add_term(std::string(*(*body)["term"].as_string()));
  res.status = 201;
  res.set_content(Value(Object{{"ok", true}}).dump(), "application/json");
}

// The state reports nothing back, so an unknown term answers 204 just like a known one.
void delete_term(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  state.delete_term(term_of(request));
  res.status = 204;
}

// The term comes from the path and the changed fields from the body. The object check must come
// first, because get_object is dereferenced right after it.
void patch_term(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  auto body = Value::parse(request.body);
  if (!body || !body->is_object()) return bad_request(res, "the fields must be a JSON object");
  state.patch_term(term_of(request), *body->get_object());
  res.status = 204;
}

// Not repeatable without effect, since each call flips a known term: for one that is "manual" the
// first request answers true and the second false. An unknown term answers true each time.
void star_term(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  res.set_content(Value(Object{{"starred", state.star_term(term_of(request))}}).dump(), "application/json");
}

// Serves DELETE "/v1/vocabulary/all", so a term spelled "all" is not reached by that path: this
// row stands before the one with the placeholder.
void reset_terms(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  state.reset_vocabulary();
  res.status = 204;
}

void list_pending_edits(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  res.set_content(state.pending_edits().dump(), "application/json");
}

// Resolving and dismissing both lead here and have the same effect on the list. A test that needs
// to know which one the client chose has to look at the path in the received requests.
void settle_pending_edit(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  state.settle_pending_edit(percent_decoded(request.params.at("id")));
  res.status = 204;
}

// Once the session was skipped this still answers 200, with the JSON value null as the body. A
// client must not expect a 404 or an empty body.
void next_review(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  res.set_content(state.next_review_session().dump(), "application/json");
}

void skip_review(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  state.skip_review_session(percent_decoded(request.params.at("id")));
  res.status = 204;
}

void preferences(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  res.set_content(state.preferences().dump(), "application/json");
}

// Answers with the complete preferences read back after the change, not with the update alone, so
// a client can replace its copy with the answer. A key sent as null is cleared, whereas a key left
// out keeps its value.
void patch_preferences(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  auto update = Value::parse(request.body);
  if (!update || !update->is_object()) return bad_request(res, "the update must be a JSON object");
  state.patch_preferences(*update->get_object());
  res.set_content(state.preferences().dump(), "application/json");
}

void store_token(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  auto body = Value::parse(request.body);
  // Only the token is required, but the whole object is handed on, so other fields such as the
  // email are stored with it. cloud_status reads the email back from there.
  if (!body || !body->is_object() || !(*body)["token"].is_string()) return bad_request(res, "token missing");
  if (auto kept = state.store_token(*body->get_object()); !kept) return server_error(res, kept.error());
  res.status = 204;
}

void clear_token(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  // A 204 after a failed removal would tell the client it is signed out while the file could bring
  // the sign-in back at the next start, hence the 500.
  if (auto forgotten = state.clear_token(); !forgotten) return server_error(res, forgotten.error());
  res.status = 204;
}

// Reports "connected" for a token of either kind, cloud or workspace, and takes the email from the
// same record that the enterprise status shows.
void cloud_status(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  Value held = state.enterprise_status();
  const bool signed_in = state.holds_token();
  res.set_content(Value(Object{{"connected", signed_in}, {"email", held["email"]}}).dump(), "application/json");
}

// The sign-in it holds names this very program as the workspace server, unless a test stored
// another address.
void enterprise_status(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  res.set_content(state.enterprise_status().dump(), "application/json");
}

void set_active_org(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  auto body = Value::parse(request.body);
  // Asks whether the key is there, not what type it has, so that an explicit null gets through as
  // "no active organisation". An empty object is refused with 400.
  if (!body || !body->is_object() || !body->contains("active_org_id")) return bad_request(res, "active_org_id missing");
  state.set_active_org((*body)["active_org_id"]);
  res.status = 204;
}

// The workspace server's way to set the same value that PUT "/v1/cloud/active-org" sets, so a
// change on either side shows on both. The id is not compared with the list: activating "org-9"
// succeeds, and org_list then marks neither of its rows active.
void activate_org(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  const std::string& id = request.params.at("org_id");
  state.set_active_org(Value(id));
  res.set_content(Value(Object{{"active_org_id", id}}).dump(), "application/json");
}

void org_list(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  // Held as a value of its own, because the status object is a temporary that ends with this
  // statement.
  Value active = state.enterprise_status()["active_org_id"];
  auto org = [&](const char* id, const char* name) {
    // The string check comes first because the active id may be null, and then neither row is
    // active. With "org-2" set, the first row gets false and the second true. The slug simply
    // repeats the id.
    return Value(Object{{"id", id},
                        {"name", name},
                        {"slug", id},
                        {"role", "member"},
                        {"is_active", active.is_string() && *active.get_string() == id}});
  };
  res.set_content(Value(Object{{"orgs", Array{org("org-1", "First"), org("org-2", "Second")}},
                               {"active_org_id", active},
                               {"personal_mode", false}})
                      .dump(),
                  "application/json");
}

// Serves login and signup alike and accepts any two strings, echoing the email into the account.
// It does not touch the state: the fake holds a sign-in only after the client has stored the token
// through PUT "/v1/cloud/token".
void sign_in(ServiceState&, const ReceivedRequest& request, httplib::Response& res) {
  auto body = Value::parse(request.body);
  if (!body || !(*body)["email"].is_string() || !(*body)["password"].is_string()) {
    return bad_request(res, "email and password required");
  }
  res.set_content(
      Value(Object{{"token", "cloud-token-1"}, {"account", Object{{"id", "acct-1"}, {"email", (*body)["email"]}}}})
          .dump(),
      "application/json");
}

void recording_audio(ServiceState&, const ReceivedRequest&, httplib::Response& res) {
  // The length is given because the data holds zero bytes. Without it the string would end at the
  // first of them, after 5 of the 14 bytes.
  static const std::string kAudio("RIFF\x04\x00\x00\x00WAVE\x00\xff", 14);
  res.set_content(kAudio, "audio/wav");
}

// Both events go out as one complete body, not in chunks as the polish streams do. The blank line
// after each data line is what ends the event.
void assistant_chat(ServiceState&, const ReceivedRequest&, httplib::Response& res) {
  res.set_content("event: message\ndata: {\"text\":\"Hi\"}\n\nevent: done\ndata: {}\n\n", "text/event-stream");
}

// Body: {"route":"DELETE /v1/vocabulary/{term}","status":400,"content_type":"text/plain",
// "body":"..."}; the route answers so from now on, before its own handler runs.
void set_answer(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  auto body = Value::parse(request.body);
  // These three have no usable default, so they must be present and of the right type. The checks
  // also make the dereferences below valid.
  if (!body || !(*body)["route"].is_string() || !(*body)["status"].is_integer() || !(*body)["body"].is_string()) {
    return bad_request(res, "route, status and body required");
  }
  ScriptedAnswer scripted;
  scripted.status = static_cast<int>(*(*body)["status"].as_i64());
  scripted.body = *(*body)["body"].get_string();
  // An optional field that is missing or of another type is not an error: the default of
  // ScriptedAnswer stays, which is JSON content, no delay and an answer that does go out.
  if (auto type = (*body)["content_type"].as_string()) scripted.content_type = std::string(*type);
  // The limit is applied to the 64-bit number before it is narrowed to int, so a huge value cannot
  // wrap around: 500000 becomes 120000 and -5 becomes 0.
  if (auto delay = (*body)["delay_ms"].as_i64())
    scripted.delay_ms = static_cast<int>(std::clamp<std::int64_t>(*delay, 0, kNeverAnswerHoldMs));
  if (auto never = (*body)["never"].as_bool()) scripted.never = *never;
  // With "then" true the answer is queued behind the earlier ones; otherwise it replaces them.
  // Setting a 500 and then a 200 with "then" makes the first request fail and each later one
  // succeed.
  const bool append = (*body)["then"].as_bool().value_or(false);
  // The route is not checked against the table. It takes effect only when written just as the row
  // has it, method, blank and pattern with its placeholders, not with a real term or id filled in.
  state.set_scripted(*(*body)["route"].get_string(), std::move(scripted), append);
  res.status = 204;
}

// Drops the answers of all routes at once; the request has no way to name a single one.
void clear_answers(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  state.clear_scripted();
  res.status = 204;
}

}  // namespace

// The one candidate, "Jon" to "John", is exactly the difference between the two texts, so keep the
// three in step when changing any of them.
Value sample_review_session() {
  return Value(Object{{"id", "rev-1"},
                      {"recording_id", "rec-1"},
                      {"ai_output", "Hello Jon."},
                      {"user_kept", "Hello John."},
                      {"review_candidates", Array{Value(Object{{"original", "Jon"},
                                                               {"corrected", "John"},
                                                               {"term_type", "proper_noun"},
                                                               {"learnable", true},
                                                               {"tag", "name"}})}},
                      {"created_at_ms", 1704067200000}});
}

// Builds a new table on each call. The longer fixed answers are put together first and then copied
// into their rows, so the rows stay readable.
std::vector<Route> route_table() {
  const Value aliases(Object{
      {"aliases",
       Array{Value(Object{
           {"correct_form", "Tolvane"}, {"transcript_form", "tall vane"}, {"use_count", 2}, {"active", true}})}}});
  const Value classify(Object{{"class", "stt_error"},
                              {"reason", "misheard name"},
                              {"learned", true},
                              {"promoted_terms", Array{Value("John")}}});
  // Describes an idle service whose last run succeeded. The duration of 1 fits the start at 1 and
  // the finish at 2.
  const Value retrain(Object{{"scheduled", false},
                             {"running", false},
                             {"started_at", 1},
                             {"finished_at", 2},
                             {"duration_ms", 1},
                             {"success", true}});
  // The count has to match the length of the list beside it.
  const Value confirm_batch(Object{{"learned_count", 1}, {"learned_terms", Array{Value("John")}}});
  const Value insights(Object{{"run_stats", Object{{"run_count", 4}, {"skipped_count", 1}}},
                              {"knowledge", Object{{"domains", Array{Value("audio")}}}},
                              {"buckets", Array{Value(Object{{"bucket_key", "email"}, {"version", 2}})}}});
  // The total of 50 is more than the 45 that prompt and model add up to, so a client that sums the
  // parts itself can be told from one that shows the total it was sent.
  const Value solve(Object{{"output", "use a mutex"},
                           {"model_used", "solver"},
                           {"latency_ms", Object{{"prompt", 5}, {"model", 40}, {"total", 50}}}});
  // The first matching row wins, so order matters where patterns overlap: DELETE
  // "/v1/vocabulary/all" must stay above DELETE "/v1/vocabulary/{term}", or it would delete a term
  // called "all". "/v1/orgs/deactivate" needs no such care, since it has three segments and
  // "/v1/orgs/{org_id}/activate" has four. The control rows carry false for `recorded`, which
  // keeps a test's own steering out of the requests it reads back.
  return {
      {"GET", "/v1/health", Auth::None, true, health},
      {"GET", "/v1/health/ping", Auth::None, true, health},

      {"POST", "/v1/voice/polish", Auth::Secret, true, voice_polish},
      {"POST", "/v1/voice/repair", Auth::Secret, true, voice_polish},
      {"POST", "/v1/text/refine-last", Auth::Secret, true, voice_polish},
      {"POST", "/v1/text/polish", Auth::Secret, true, voice_polish},
      {"GET", "/v1/voice-runs/latest-failed", Auth::Secret, true, answer(200, Value(Object{{"run", nullptr}}))},
      {"POST", "/v1/voice-runs/{run_id}/failed", Auth::Secret, true, no_content()},
      {"POST", "/v1/voice-runs/{run_id}/paste", Auth::Secret, true, no_content()},
      {"POST", "/v1/observability/dictation/{recording_id}/trace", Auth::Secret, true, no_content()},
      {"PATCH", "/v1/telemetry/runs/{run_id}", Auth::Secret, true, no_content()},
      {"GET", "/v1/runtime/notifications/config", Auth::Secret, true,
       answer(200, Value(Object{{"notifications_ws_url", nullptr}}))},
      {"POST", "/v1/site-context", Auth::Secret, true, no_content()},
      {"POST", "/v1/problem/transcribe", Auth::Secret, true,
       answer(200, Value(Object{{"transcript", "the build fails"}}))},
      {"POST", "/v1/problem/solve", Auth::Secret, true, answer(200, solve)},

      {"GET", "/v1/history", Auth::Secret, true, answer(200, Value(Array{sample_recording()}))},
      {"DELETE", "/v1/recordings/{id}", Auth::Secret, true, no_content()},
      {"GET", "/v1/recordings/{id}/audio", Auth::Secret, true, recording_audio},
      {"GET", "/v1/history/apps", Auth::Secret, true,
       answer(200, Value(Array{Value(Object{
                       {"app", "notes"}, {"count", 3}, {"total_words", 40}, {"last_used_ms", 1704067200000}})}))},
      {"GET", "/v1/history/sites", Auth::Secret, true,
       answer(
           200,
           Value(Array{Value(Object{
               {"host", "example.org"}, {"target_app", "chromium"}, {"count", 2}, {"last_used_ms", 1704067200000}})}))},

      {"GET", "/v1/preferences", Auth::Secret, true, preferences},
      {"PATCH", "/v1/preferences", Auth::Secret, true, patch_preferences},

      {"GET", "/v1/vocabulary", Auth::Secret, true, list_terms},
      {"POST", "/v1/vocabulary", Auth::Secret, true, add_term},
      {"GET", "/v1/vocabulary/aliases", Auth::Secret, true, answer(200, aliases)},
      {"DELETE", "/v1/vocabulary/all", Auth::Secret, true, reset_terms},
      {"PATCH", "/v1/vocabulary/{term}", Auth::Secret, true, patch_term},
      {"DELETE", "/v1/vocabulary/{term}", Auth::Secret, true, delete_term},
      {"POST", "/v1/vocabulary/{term}/star", Auth::Secret, true, star_term},
      {"POST", "/v1/classify-edit", Auth::Secret, true, answer(200, classify)},
      {"POST", "/v1/edit-feedback", Auth::Secret, true, no_content()},
      {"GET", "/v1/pending-edits", Auth::Secret, true, list_pending_edits},
      {"POST", "/v1/pending-edits/{id}/resolve", Auth::Secret, true, settle_pending_edit},
      {"POST", "/v1/pending-edits/{id}/dismiss", Auth::Secret, true, settle_pending_edit},
      {"GET", "/v1/edit-review-sessions/next", Auth::Secret, true, next_review},
      {"POST", "/v1/edit-review-sessions/{id}/skip", Auth::Secret, true, skip_review},
      {"POST", "/v1/confirm-term", Auth::Secret, true, no_content()},
      {"POST", "/v1/block-correction", Auth::Secret, true, no_content()},
      {"POST", "/v1/confirm-batch", Auth::Secret, true, answer(200, confirm_batch)},
      {"GET", "/v1/retrain-status", Auth::Secret, true, answer(200, retrain)},

      // What the main window asks of the service from its own page after a sign-in and at start.
      {"GET", "/v1/server-migration/status", Auth::Secret, true,
       answer(200, Value(Object{{"status", "completed"}, {"signed_in", false}}))},
      {"POST", "/v1/server-settings/sync", Auth::Secret, true, answer(200, Value(Object{{"ok", true}}))},
      {"POST", "/v1/runtime/credentials/sync", Auth::Secret, true,
       answer(200, Value(Object{{"ok", true}, {"failed", false}}))},
      {"GET", "/v1/company-vocab/status", Auth::Secret, true, answer(200, Value(Object{{"bucket", nullptr}}))},
      {"POST", "/v1/company-vocab/sync", Auth::Secret, true,
       answer(200, Value(Object{{"changed", false}, {"bucket", nullptr}}))},
      {"POST", "/v1/company-vocab/upload-user-summary", Auth::Secret, true, answer(200, Value(Object{{"ok", false}}))},

      {"GET", "/v1/cloud/status", Auth::Secret, true, cloud_status},
      {"PUT", "/v1/cloud/token", Auth::Secret, true, store_token},
      {"DELETE", "/v1/cloud/token", Auth::Secret, true, clear_token},
      {"GET", "/v1/enterprise/status", Auth::Secret, true, enterprise_status},
      {"PUT", "/v1/cloud/active-org", Auth::Secret, true, set_active_org},
      {"POST", "/v1/invite", Auth::Secret, true, answer(200, Value(Object{{"status", "sent"}}))},
      {"POST", "/v1/openai-oauth/initiate", Auth::Secret, true,
       answer(200, Value(Object{{"auth_url", "https://auth.example.test/start"}}))},
      {"GET", "/v1/openai-oauth/status", Auth::Secret, true,
       answer(200, Value(Object{{"connected", true}, {"expires_at", 1893456000}, {"connected_at", 1704067200}}))},
      {"DELETE", "/v1/openai-oauth/disconnect", Auth::Secret, true, no_content()},

      // The workspace server.
      {"GET", "/v1/orgs", Auth::Workspace, true, org_list},
      {"POST", "/v1/orgs/deactivate", Auth::Workspace, true, no_content()},
      {"POST", "/v1/orgs/{org_id}/activate", Auth::Workspace, true, activate_org},
      {"GET", "/v1/runtime/profile/insights", Auth::Workspace, true, answer(200, insights)},
      {"GET", "/v1/runtime/profile/buckets", Auth::Workspace, true, answer(200, Value(Object{{"notes", "writing"}}))},
      {"POST", "/v1/runtime/profile/buckets/override", Auth::Workspace, true, no_content()},

      // The cloud account service.
      {"POST", "/v1/auth/login", Auth::None, true, sign_in},
      {"POST", "/v1/auth/signup", Auth::None, true, sign_in},

      // The assistant server, under both path forms.
      {"POST", "/v1/kelo/chat", Auth::Assistant, true, assistant_chat},
      {"POST", "/api/tolvane/chat", Auth::Assistant, true, assistant_chat},
      {"GET", "/v1/kelo/threads", Auth::Assistant, true, answer(200, Value(Array{}))},
      {"GET", "/api/tolvane/threads", Auth::Assistant, true, answer(200, Value(Array{}))},
      {"GET", "/v1/kelo/threads/{thread_id}", Auth::Assistant, true, answer(200, Value(Object{{"messages", Array{}}}))},
      {"GET", "/api/tolvane/threads/{thread_id}", Auth::Assistant, true,
       answer(200, Value(Object{{"messages", Array{}}}))},

      // Control routes.
      {"PUT", "/__fake/polish-script", Auth::Secret, false, set_polish_script},
      {"PUT", "/__fake/answer", Auth::Secret, false, set_answer},
      {"DELETE", "/__fake/answer", Auth::Secret, false, clear_answers},
      {"GET", "/__fake/requests", Auth::Secret, false, received},
      {"GET", "/__fake/info", Auth::Secret, false, info},
  };
}

}  // namespace fake_backend
