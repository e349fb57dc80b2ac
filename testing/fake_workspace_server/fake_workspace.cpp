#include "testing/fake_workspace_server/fake_workspace.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base/catch_all.h"
#include "support/base/spawn_thread.h"
#include "support/json/value.h"
#include "testing/fake_workspace_server/sign_in_pages.h"

namespace fake_workspace {

namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

// A failure guard for the listener's start, not a pause.
constexpr auto kListenBound = std::chrono::seconds(10);

// The token is what a bearer header must carry to act as this account. Sign-in compares the
// password as plain text.
struct Account {
  std::string id;
  std::string email;
  std::string password;
  std::string token;
};

// The optional fields are sent as JSON null while unset, so a client always finds the keys.
struct Org {
  std::string name;
  std::optional<std::string> lark_name;
  std::optional<std::string> lark_avatar_url;
};

// One of the organisations the account belongs to.
struct Membership {
  std::string id;
  std::string name;
  std::string slug;
  std::string role;
};

// An application filed under a bucket, and whether the user filed it there.
struct FiledApp {
  std::string app_key;
  std::string bucket_key;
  // "auto" in the starting list, "user" once file_app has touched the entry.
  std::string source;
  // Stays as it was when an application is moved to another bucket; one added by file_app starts
  // at 0.
  std::int64_t count = 0;
};

// A planned answer that replaces a route's handler. Method and path are compared for equality with
// the request's own, so for a pattern route the path must be the concrete one, such as
// /v1/orgs/org-harbour/activate.
struct Script {
  std::string method;
  std::string path;
  int status = 200;
  std::string body;
  std::string content_type;
  int remaining = -1;  // -1: every request until reset
};

// One request to a table route as it came in; the authorization is the whole header value, "Bearer
// " included, or empty without the header.
struct Received {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

// A value that is not a string gives the fallback. Handlers rely on this: one test for an empty
// result covers a wrong type and an empty string alike.
std::string text_of(const Value& v, std::string fallback = {}) {
  auto s = v.as_string();
  return s ? std::string(*s) : fallback;
}

// Keeps the key in the answer with a null value instead of leaving it out.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

void answer_json(httplib::Response& res, int status, const Value& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The error shape shared by the handlers and the control routes: an object with one "error" text.
// Lark export adds a code to it through answer_coded.
void answer_error(httplib::Response& res, int status, std::string_view message) {
  answer_json(res, status, Value(Object{{"error", std::string(message)}}));
}

// Everything the fake remembers between requests. The mutex is not recursive, so no method may
// call another while holding it. Two calls in a row are two separate locks, and another request
// may change the state between them.
class State {
 public:
  // Starts through reset(), so a new server and a reset one hold the same data.
  explicit State(Options options) : options_(std::move(options)) { reset(); }

  // Rebuilds everything from options_, which never changes. Accounts made by sign-up disappear
  // along with their tokens, and the sign-up and document counters start again, so the same steps
  // after a reset give the same ids.
  void reset() {
    std::lock_guard lock(mutex_);
    accounts_ = {{options_.account_id, options_.email, options_.password, options_.token}};
    org_ = {options_.org_name, std::nullopt, std::nullopt};
    scripts_.clear();
    received_.clear();
    signups_ = 0;
    lark_link_ = "linked";
    lark_docs_ = 0;
    active_org_.reset();
    apps_ = {{"code", "coding", "auto", 42},
             {"org.gnome.Terminal", "coding", "auto", 7},
             {"slack", "messaging", "auto", 18},
             {"libreoffice-writer", "formal_writing", "user", 3}};
  }

  // The first entry takes its name from org_, so a rename through /__fake/org shows up in this
  // list as well; the rest is fixed.
  std::vector<Membership> memberships() const {
    std::lock_guard lock(mutex_);
    return {{"org-glossmere", org_.name, "glossmere-labs", "member"},
            {"org-harbour", "Harbour Studio", "harbour", "admin"}};
  }
  std::optional<std::string> active_org() const {
    std::lock_guard lock(mutex_);
    return active_org_;
  }
  void set_active_org(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    active_org_ = std::move(id);
  }

  std::vector<FiledApp> apps() const {
    std::lock_guard lock(mutex_);
    return apps_;
  }
  // Files the application under the bucket as the user's choice; an unknown one is added.
  void file_app(const std::string& app_key, const std::string& bucket_key) {
    std::lock_guard lock(mutex_);
    for (FiledApp& app : apps_) {
      if (app.app_key != app_key) continue;
      // Changes the entry in place, which keeps its position and count: filing slack under coding
      // turns {messaging, auto, 18} into {coding, user, 18}.
      app.bucket_key = bucket_key;
      app.source = "user";
      return;
    }
    apps_.push_back({app_key, bucket_key, "user", 0});
  }

  void record(Received r) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
  }

  // Lists the requests in the order they were recorded, which for concurrent requests is the order
  // in which they got the lock.
  Value received() const {
    std::lock_guard lock(mutex_);
    Array out;
    for (const Received& r : received_) {
      out.emplace_back(
          Object{{"method", r.method}, {"path", r.path}, {"authorization", r.authorization}, {"body", r.body}});
    }
    return Value(std::move(out));
  }

  void add_script(Script s) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(s));
  }

  // The first live script of the route, used up by one.
  std::optional<Script> take_script(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      // The oldest matching script wins. Two scripts for one route with a count of 1 each answer
      // in the order they were added, while one without a count hides later ones for that route
      // until reset.
      if (it->method != method || it->path != path) continue;
      // Copied before the erase below, which would leave the iterator dangling.
      Script s = *it;
      // With a count of 2, the first request lowers it to 1 and the second to 0, which removes the
      // script; a third request gets the next script or the real handler. A count of -1 fails the
      // first test and is never lowered.
      if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
      return s;
    }
    return std::nullopt;
  }

  std::optional<Account> account_of_bearer(const std::string& authorization) const {
    static constexpr std::string_view kBearer = "Bearer ";
    // A search limited to position 0 works as a prefix test. It is case-sensitive, so "bearer x"
    // is refused.
    if (authorization.rfind(kBearer, 0) != 0) return std::nullopt;
    std::string token = authorization.substr(kBearer.size());
    std::lock_guard lock(mutex_);
    for (const Account& a : accounts_) {
      // An empty token matches no account, even one whose configured token is empty.
      if (!token.empty() && a.token == token) return a;
    }
    return std::nullopt;
  }

  // Both fields must match exactly; the caller cannot tell an unknown e-mail from a wrong
  // password.
  std::optional<Account> sign_in(const std::string& email, const std::string& password) const {
    std::lock_guard lock(mutex_);
    for (const Account& a : accounts_) {
      if (a.email == email && a.password == password) return a;
    }
    return std::nullopt;
  }

  // Empty when the e-mail is taken.
  std::optional<Account> sign_up(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    for (const Account& a : accounts_) {
      if (a.email == email) return std::nullopt;
    }
    // Counted only after the e-mail proved free, so a refused sign-up uses up no number.
    ++signups_;
    char id[40];
    // Pads the counter to 12 digits: the first sign-up gets 00000000-0000-4000-8000-000000000001.
    // That is 36 characters and a terminator, which fits the 40-byte buffer, and an int has at
    // most 10 digits.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", signups_);
    // The token is derived from the configured one, as in "<token>-signup-1", so a test can work
    // it out in advance and the accounts' tokens differ.
    Account created{id, email, password, options_.token + "-signup-" + std::to_string(signups_)};
    accounts_.push_back(created);
    return created;
  }

  // The organisation's Lark link: "linked", "expired" (needs a new consent) or "missing".
  std::string lark_link() const {
    std::lock_guard lock(mutex_);
    return lark_link_;
  }
  // Takes any text; control_lark is where the value is limited to the three known states.
  void set_lark_link(std::string link) {
    std::lock_guard lock(mutex_);
    lark_link_ = std::move(link);
  }
  // Increments before returning, so the first document after a reset is number 1.
  int next_lark_doc() {
    std::lock_guard lock(mutex_);
    return ++lark_docs_;
  }

  Org org() const {
    std::lock_guard lock(mutex_);
    return org_;
  }
  void set_org(Org org) {
    std::lock_guard lock(mutex_);
    org_ = std::move(org);
  }

 private:
  const Options options_;
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  Org org_;
  std::vector<Script> scripts_;
  std::vector<Received> received_;
  int signups_ = 0;
  std::string lark_link_ = "linked";
  int lark_docs_ = 0;
  std::optional<std::string> active_org_;
  std::vector<FiledApp> apps_;
};

// The bucket keys in the order the workspace shows them.
const std::vector<std::string>& bucket_keys() {
  // Also the list of accepted keys: bucket_override refuses a bucket that is not in it.
  static const std::vector<std::string> keys{"coding", "messaging", "work_tracker", "formal_writing", "default"};
  return keys;
}

// Pages of the program call the workspace from their own origin; the real servers allow that,
// so the fake does too for its /v1 routes (the control routes stay same-origin only).
void allow_origin(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Origin")) return;
  res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
  res.set_header("Vary", "Origin");
}

using Handler = void (*)(State&, const httplib::Request&, httplib::Response&);

void health(State&, const httplib::Request&, httplib::Response& res) {
  answer_json(res, 200, Value(Object{{"ok", true}}));
}

// Leaves out the password and the token; desktop_email adds the token next to this object.
Value account_json(const Account& a) { return Value(Object{{"id", a.id}, {"email", a.email}}); }

void auth_me(State& state, const httplib::Request& req, httplib::Response& res) {
  auto account = state.account_of_bearer(req.get_header_value("Authorization"));
  if (!account) return answer_error(res, 401, "Invalid or expired token");
  answer_json(res, 200, Value(Object{{"account", account_json(*account)}}));
}

void orgs_me(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!state.account_of_bearer(req.get_header_value("Authorization"))) {
    return answer_error(res, 401, "Invalid or expired token");
  }
  Org org = state.org();
  answer_json(res, 200,
              Value(Object{{"org", Object{{"name", org.name},
                                          {"lark_name", optional_text(org.lark_name)},
                                          {"lark_avatar_url", optional_text(org.lark_avatar_url)}}}}));
}

// Signs in or signs up, depending on the "signup" flag. Both ways end in the same answer with a
// token and the account.
void desktop_email(State& state, const httplib::Request& req, httplib::Response& res) {
  auto body = Value::parse(req.body);
  if (!body || !body->is_object()) return answer_error(res, 400, "Malformed sign-in request");
  std::string email = text_of((*body)["email"]);
  std::string password = text_of((*body)["password"]);
  if (email.empty() || password.empty()) return answer_error(res, 400, "Email and password are required");
  // A flag that is not a boolean counts as false, so the request is treated as a sign-in.
  bool signup = (*body)["signup"].as_bool().value_or(false);
  std::optional<Account> account = signup ? state.sign_up(email, password) : state.sign_in(email, password);
  if (!account) {
    // An empty account has two meanings: a taken e-mail on sign-up (409) or no matching pair on
    // sign-in (401).
    return signup ? answer_error(res, 409, "An account with that email already exists")
                  : answer_error(res, 401, "Wrong email or password");
  }
  answer_json(res, 200, Value(Object{{"token", account->token}, {"account", account_json(*account)}}));
}

// Serves both register and heartbeat. It checks the token and the device_id but keeps nothing
// about the device; a test sees the calls through the recorded requests.
void client_ping(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!state.account_of_bearer(req.get_header_value("Authorization"))) {
    return answer_error(res, 401, "Invalid or expired token");
  }
  auto body = Value::parse(req.body);
  if (!body || !body->is_object() || !(*body)["device_id"].is_string()) {
    return answer_error(res, 400, "device_id is required");
  }
  answer_json(res, 200, Value(Object{{"ok", true}}));
}

// A signed-in account's bug report starts on a page of its own; by default the fake answers its
// path (tests script a full `url`, or an error, through /__fake/script).
void bug_report_session(State& state, const httplib::Request& req, httplib::Response& res) {
  auto account = state.account_of_bearer(req.get_header_value("Authorization"));
  if (!account) return answer_error(res, 401, "Invalid or expired token");
  auto body = Value::parse(req.body);
  if (!body || !body->is_object()) return answer_error(res, 400, "Malformed bug report request");
  answer_json(res, 200, Value(Object{{"path", "/report-bug/session/" + account->id}}));
}

// Like answer_error, with a code beside the message that a client can branch on without reading
// the text.
void answer_coded(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  answer_json(res, status, Value(Object{{"error", std::string(message)}, {"code", std::string(code)}}));
}

// Meeting minutes into a new Lark document: its address, or the codes that ask for a reconnect.
void lark_export_doc(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!state.account_of_bearer(req.get_header_value("Authorization"))) {
    return answer_coded(res, 401, "unauthorized", "Invalid or expired token");
  }
  auto body = Value::parse(req.body);
  // The body is checked before the link state, so a malformed request gets 400 even while the link
  // is expired or missing.
  if (!body || !body->is_object() || text_of((*body)["title"]).empty() || !(*body)["summary"].is_string() ||
      !(*body)["action_items"].is_array() || !(*body)["decisions"].is_array()) {
    return answer_coded(res, 400, "bad_request", "title, summary, action_items and decisions are required");
  }
  std::string link = state.lark_link();
  if (link == "missing") return answer_coded(res, 409, "lark_not_linked", "Connect Lark to your workspace first.");
  if (link == "expired")
    return answer_coded(res, 409, "lark_reauth_required", "Your Lark connection expired. Reconnect Lark.");
  // Only a successful export reaches next_lark_doc, so refused ones leave no gaps: the first
  // success after a reset ends in doc-1, the next in doc-2.
  answer_json(res, 200,
              Value(Object{{"url", "https://lark.example.test/docx/doc-" + std::to_string(state.next_lark_doc())},
                           {"in_shared_folder", false}}));
}

// On false the 401 is already written, so the caller must return without touching the response.
bool signed_in(State& state, const httplib::Request& req, httplib::Response& res) {
  if (state.account_of_bearer(req.get_header_value("Authorization"))) return true;
  answer_error(res, 401, "Invalid or expired token");
  return false;
}

// The account's organisations, with the one the desktop chose marked active.
void org_list(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!signed_in(state, req, res)) return;
  // Read once and used for is_active, active_org_id and personal_mode, so these agree within one
  // answer even if another request switches the organisation meanwhile.
  const std::optional<std::string> active = state.active_org();
  Array orgs;
  for (const Membership& m : state.memberships()) {
    orgs.emplace_back(Object{
        {"id", m.id}, {"name", m.name}, {"slug", m.slug}, {"role", m.role}, {"is_active", active && *active == m.id}});
  }
  answer_json(
      res, 200,
      Value(Object{{"orgs", std::move(orgs)}, {"active_org_id", optional_text(active)}, {"personal_mode", !active}}));
}

void activate_org(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!signed_in(state, req, res)) return;
  // The first capture of the route's pattern: for /v1/orgs/org-harbour/activate it is
  // "org-harbour".
  const std::string id = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  for (const Membership& m : state.memberships()) {
    if (m.id != id) continue;
    // Reached only for an id found among the memberships, so an unknown id gets 404 and leaves the
    // active organisation as it was.
    state.set_active_org(id);
    return answer_json(res, 200, Value(Object{{"active_org_id", id}}));
  }
  answer_error(res, 404, "No such organisation");
}

// Succeeds with 204 also when no organisation was active.
void deactivate_org(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!signed_in(state, req, res)) return;
  state.set_active_org(std::nullopt);
  res.status = 204;
}

// What the workspace learned of the user: a few study runs, a knowledge base and two buckets'
// styles.
void profile_insights(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!signed_in(state, req, res)) return;
  auto texts = [](std::initializer_list<const char*> items) {
    Array out;
    for (const char* item : items) out.emplace_back(item);
    return out;
  };
  // The answer is fixed and reads nothing from the state. The two buckets differ in shape: coding
  // has all its fields filled, while messaging has an empty speech_patterns list and a null
  // updated_at.
  answer_json(res, 200,
              Value(Object{
                  {"run_stats", Object{{"run_count", 3},
                                       {"skipped_count", 1},
                                       {"last_run_at", "2026-12-18T09:30:00Z"},
                                       {"last_run_outcome", "updated"}}},
                  {"knowledge", Object{{"background", "Builds audio tools for a small team."},
                                       {"domains", texts({"Speech recognition", "Desktop software"})},
                                       {"focus_areas", texts({"Release notes", "Code review"})}}},
                  {"buckets", Array{Value(Object{{"bucket_key", "coding"},
                                                 {"style", texts({"Short imperative commit lines"})},
                                                 {"speech_patterns", texts({"Says “PR” for pull request"})},
                                                 {"version", 2},
                                                 {"updated_at", "2026-12-18T09:30:00Z"}}),
                                    Value(Object{{"bucket_key", "messaging"},
                                                 {"style", texts({"Casual, lower-case greetings"})},
                                                 {"speech_patterns", Array{}},
                                                 {"version", 1},
                                                 {"updated_at", nullptr}})}},
              }));
}

void app_buckets(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!signed_in(state, req, res)) return;
  Array keys;
  for (const std::string& key : bucket_keys()) keys.emplace_back(key);
  Array apps;
  for (const FiledApp& app : state.apps()) {
    apps.emplace_back(
        Object{{"app_key", app.app_key}, {"bucket_key", app.bucket_key}, {"source", app.source}, {"count", app.count}});
  }
  answer_json(res, 200, Value(Object{{"buckets", std::move(keys)}, {"apps", std::move(apps)}}));
}

void bucket_override(State& state, const httplib::Request& req, httplib::Response& res) {
  if (!signed_in(state, req, res)) return;
  auto body = Value::parse(req.body);
  // A body that does not parse or is not an object leaves both texts empty, so the single check
  // below refuses it with 400.
  const std::string app_key = body && body->is_object() ? text_of((*body)["app_key"]) : std::string();
  const std::string bucket_key = body && body->is_object() ? text_of((*body)["bucket_key"]) : std::string();
  const auto& keys = bucket_keys();
  if (app_key.empty() || std::find(keys.begin(), keys.end(), bucket_key) == keys.end()) {
    return answer_error(res, 400, "app_key and a known bucket_key are required");
  }
  state.file_app(app_key, bucket_key);
  res.status = 204;
}

// Works for the GET and the POST alike, because httplib puts the fields of a URL-encoded form body
// into the same parameters as the query string.
SignInRequest sign_in_request(const httplib::Request& req) {
  return {req.get_param_value("callback_port"), req.get_param_value("state")};
}

void answer_page(httplib::Response& res, int status, const std::string& page) {
  res.status = status;
  res.set_content(page, "text/html; charset=utf-8");
}

// The page the program opens in the browser for a workspace sign-in.
void sign_in_form(State&, const httplib::Request& req, httplib::Response& res) {
  const SignInRequest request = sign_in_request(req);
  // An absent port is allowed and means the token will be shown on a page; only a port that is
  // given but does not parse is an error.
  if (!request.callback_port.empty() && !port_number(request.callback_port)) {
    // The page gets an empty request, so the bad port is not carried on into the form.
    return answer_page(res, 400, sign_in_page({}, "The sign-in link is broken: callback_port is not a port."));
  }
  answer_page(res, 200, sign_in_page(request, ""));
}

// The form's submission (its fields as a form body): a wrong password shows the form again; a
// right one sends the browser back to the program's listener with the token, or shows the token.
void sign_in_submit(State& state, const httplib::Request& req, httplib::Response& res) {
  const SignInRequest request = sign_in_request(req);
  // Checked again because the submission is a request of its own and need not come from the form.
  // It must precede the redirect, which builds its address from this port.
  if (!request.callback_port.empty() && !port_number(request.callback_port)) {
    return answer_page(res, 400, sign_in_page({}, "The sign-in link is broken: callback_port is not a port."));
  }
  auto account = state.sign_in(req.get_param_value("email"), req.get_param_value("password"));
  // Passes the request on to the new page, so the callback port and state survive another try.
  if (!account) return answer_page(res, 401, sign_in_page(request, "Wrong email or password"));
  if (request.callback_port.empty()) return answer_page(res, 200, token_page(account->token));
  // Status 303 makes the browser fetch the callback address with GET instead of repeating the POST
  // with the password.
  res.set_redirect(*callback_address(request, account->token), 303);
}

// The path is a pattern that httplib matches against the whole request path, so "/v1/orgs" does
// not also take "/v1/orgs/me".
struct Route {
  const char* method;
  const char* path;
  Handler handle;
};

// A request outside this table and the routes added in open() gets httplib's own 404: it is not
// recorded, and a script for it never runs.
constexpr Route kRoutes[] = {
    {"GET", "/v1/health", health},
    {"GET", "/auth/lark", sign_in_form},
    {"POST", "/auth/lark", sign_in_submit},
    {"GET", "/v1/auth/me", auth_me},
    {"GET", "/v1/orgs/me", orgs_me},
    {"POST", "/v1/auth/desktop-email", desktop_email},
    {"POST", "/v1/clients/register", client_ping},
    {"POST", "/v1/clients/heartbeat", client_ping},
    {"POST", "/v1/bug-reports/session", bug_report_session},
    {"POST", "/v1/lark/export-doc", lark_export_doc},
    {"GET", "/v1/orgs", org_list},
    {"POST", "/v1/orgs/deactivate", deactivate_org},
    {"POST", R"(/v1/orgs/([^/]+)/activate)", activate_org},
    {"GET", "/v1/runtime/profile/insights", profile_insights},
    {"GET", "/v1/runtime/profile/buckets", app_buckets},
    {"POST", "/v1/runtime/profile/buckets/override", bucket_override},
};

void serve_route(State& state, const Route& route, const httplib::Request& req, httplib::Response& res) {
  // Recorded first, so requests that a script answers or a handler refuses are listed too.
  state.record({req.method, req.path, req.get_header_value("Authorization"), req.body});
  // Set before the script is looked up, so a page on another origin can read scripted answers as
  // well.
  allow_origin(req, res);
  // A script bypasses the handler entirely, including its token check and any change it would make
  // to the state.
  if (auto script = state.take_script(req.method, req.path)) {
    res.status = script->status;
    if (!script->body.empty()) res.set_content(script->body, script->content_type);
    return;
  }
  route.handle(state, req, res);
}

// Checks the whole request before add_script, so a refused script leaves nothing behind. The route
// itself is not checked against the table.
void control_script(State& state, const httplib::Request& req, httplib::Response& res) {
  auto body = Value::parse(req.body);
  if (!body || !body->is_object()) return answer_error(res, 400, "script: not a JSON object");
  Script s;
  s.method = text_of((*body)["method"]);
  s.path = text_of((*body)["path"]);
  auto status = (*body)["status"].as_i64();
  // The range check also makes the narrowing to int below harmless.
  if (s.method.empty() || s.path.empty() || !status || *status < 100 || *status > 599) {
    return answer_error(res, 400, "script: needs method, path and a status from 100 to 599");
  }
  s.status = static_cast<int>(*status);
  const Value& answer = (*body)["body"];
  // A string is sent as it is, which lets a test answer with text that is not valid JSON; other
  // values are sent as JSON, and null means no body.
  if (answer.is_string()) {
    s.body = text_of(answer);
    s.content_type = "text/plain";
  } else if (!answer.is_null()) {
    s.body = answer.dump();
    s.content_type = "application/json";
  }
  // Without "times" the count stays -1 and the script lasts until reset.
  if (const Value* times = body->find("times")) {
    auto n = times->as_i64();
    // Zero must be refused here: take_script lowers only counts above 0, so a count of 0 would
    // never run out.
    if (!n || *n < 1) return answer_error(res, 400, "script: times must be a positive integer");
    s.remaining = static_cast<int>(*n);
  }
  state.add_script(std::move(s));
  res.status = 204;
}

void control_org(State& state, const httplib::Request& req, httplib::Response& res) {
  auto body = Value::parse(req.body);
  if (!body || !body->is_object() || !(*body)["name"].is_string()) {
    return answer_error(res, 400, "org: needs a name");
  }
  // A value that is not a string becomes unset. As set_org replaces the whole organisation,
  // sending only a name clears a Lark name or avatar set earlier.
  auto optional = [&](const char* key) -> std::optional<std::string> {
    const Value& v = (*body)[key];
    return v.is_string() ? std::optional<std::string>(text_of(v)) : std::nullopt;
  };
  state.set_org({text_of((*body)["name"]), optional("lark_name"), optional("lark_avatar_url")});
  res.status = 204;
}

void control_lark(State& state, const httplib::Request& req, httplib::Response& res) {
  auto body = Value::parse(req.body);
  // Bad input becomes an empty text, which the check below refuses like an unknown state.
  std::string link = body && body->is_object() ? text_of((*body)["link"]) : std::string();
  if (link != "linked" && link != "expired" && link != "missing") {
    return answer_error(res, 400, "lark: link must be linked, expired or missing");
  }
  state.set_lark_link(std::move(link));
  res.status = 204;
}

// Ties the State to an httplib server and the thread that runs it. open() is called once, before
// port() is of use; stop() ends the thread.
class HttpServer final : public Server {
 public:
  explicit HttpServer(Options options) : state_(options) {}

  // The order matters: routes and the task queue hook are set before the thread starts, and
  // binding comes first so that a failure is reported at once and the port is known to the caller.
  // On false, error holds the reason.
  bool open(int wanted_port, std::string& error) {
    for (const Route& route : kRoutes) {
      // Holding the route by reference is fine because it refers to an element of kRoutes, which
      // lives as long as the program.
      auto handler = [this, &route](const httplib::Request& req, httplib::Response& res) {
        // A handler that fails with an exception gives a 500 instead of letting it out into
        // httplib.
        if (!support::run_catching([&] { serve_route(state_, route, req, res); })) res.status = 500;
      };
      // Everything that is not GET is registered as POST, so a table entry with another method
      // needs a branch of its own here.
      if (std::string_view(route.method) == "GET") {
        server_.Get(route.path, handler);
      } else {
        server_.Post(route.path, handler);
      }
    }
    // Preflights of the pages' cross-origin requests.
    server_.Options(R"(/v1/.*)", [](const httplib::Request& req, httplib::Response& res) {
      allow_origin(req, res);
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
    });
    // Wraps a control function for httplib with the same catch as the table routes, but without
    // recording, scripts or origin headers. Reading /__fake/requests therefore does not add to the
    // list it returns.
    auto control = [this](void (*fn)(State&, const httplib::Request&, httplib::Response&)) {
      return [this, fn](const httplib::Request& req, httplib::Response& res) {
        if (!support::run_catching([&] { fn(state_, req, res); })) res.status = 500;
      };
    };
    server_.Post("/__fake/reset", control([](State& s, const httplib::Request&, httplib::Response& res) {
                   s.reset();
                   res.status = 204;
                 }));
    server_.Post("/__fake/script", control(control_script));
    server_.Post("/__fake/org", control(control_org));
    server_.Post("/__fake/lark", control(control_lark));
    server_.Get("/__fake/requests", control([](State& s, const httplib::Request&, httplib::Response& res) {
                  answer_json(res, 200, s.received());
                }));

    // The server asks for its task queue once it counts as running; from then on stop() works.
    server_.new_task_queue = [this]() -> httplib::TaskQueue* {
      {
        // Set under the lock, so the change cannot slip between the waiting thread's check and its
        // sleep.
        std::lock_guard lock(mutex_);
        listening_ = true;
      }
      changed_.notify_all();
      // httplib takes ownership of the pool. Its four threads run handlers side by side, which is
      // why the State locks.
      return new httplib::ThreadPool(4);
    };
    // Port 0 lets the system choose and returns the chosen port. The other call only reports
    // success, so its result is turned into the wanted port or -1, and one check covers both.
    port_ = wanted_port == 0 ? server_.bind_to_any_port("127.0.0.1")
                             : (server_.bind_to_port("127.0.0.1", wanted_port) ? wanted_port : -1);
    if (port_ <= 0) {
      error = "cannot bind 127.0.0.1:" + std::to_string(wanted_port);
      return false;
    }
    listener_ = support::spawn_thread("fake-workspace", [this] { server_.listen_after_bind(); });
    std::unique_lock lock(mutex_);
    // The predicate makes the wait end at once if the listener was up before it began, and keeps a
    // spurious wake-up from counting as a start.
    if (!changed_.wait_for(lock, kListenBound, [this] { return listening_; })) {
      error = "the listener did not start";
      return false;
    }
    return true;
  }

  // Ends the listener thread before the members it uses, state_ and server_ among them, are
  // destroyed.
  ~HttpServer() override { stop(); }

  int port() const override { return port_; }

  void stop() override {
    // Nothing to do without a running thread, as after a failed bind; this also lets the
    // destructor call stop() after an explicit stop.
    if (!listener_.joinable()) return;
    server_.stop();
    (void)listener_.join();
  }

 private:
  State state_;
  httplib::Server server_;
  int port_ = -1;
  support::ThreadHandle listener_;
  // Guards only listening_; the State has a mutex of its own.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false;
};

}  // namespace

std::unique_ptr<Server> Server::start(Options options, std::string& error) {
  // Read before options is moved from on the next line.
  const int port = options.port;
  auto server = std::make_unique<HttpServer>(std::move(options));
  // On failure the server is destroyed here, which stops any listener already started, and the
  // caller gets null with error filled in.
  if (!server->open(port, error)) return nullptr;
  return server;
}

}  // namespace fake_workspace
