#pragma once
// The fake backend service: what it was told at start, what it has received, its route table and
// the little state its routes keep. A route is one row of route_table(). Besides the backend's own
// routes the fake also answers the routes of the workspace server, the cloud account service and
// the assistant server (their paths do not meet the backend's), so that a test can run a whole
// chain against one program: the workspace sign-in it reports names the fake itself as the
// workspace server.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/base/result.h"
#include "support/json/value.h"
#include "testing/fake_backend_service/kept_sign_in.h"

namespace httplib {
struct Response;
}

namespace fake_backend {

struct ServiceOptions {
  int port = -1;       // 0: any free port
  std::string secret;  // the bearer secret every authenticated backend route wants
  std::string polish_script = "normal";
  std::string health = "ok";                   // ok (200), no-content (204), not-found (404), unavailable (503)
  std::string start = "serve";                 // serve; exit (ends at once with status 3); ignore-term
  std::string workspace_token = "ws-token";    // what the workspace routes want
  std::string assistant_token = "kelo-token";  // what the assistant routes want
  // Also accepted on the control routes ("/__fake/..."), beside the secret: a test that lets the
  // program start the fake (with a secret of the program's own) steers and reads it with this.
  // Empty: only the secret.
  std::string control_token;
  // Where a stored sign-in outlives the fake (kept_sign_in.h); empty: only in memory.
  std::filesystem::path private_folder;
  std::vector<std::string> args;  // the command line as given
};

struct ReceivedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct ReceivedRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // empty for multipart bodies
  std::vector<ReceivedPart> parts;  // in the order they came
  // The placeholders of the matched route ("term" of "/v1/vocabulary/{term}"), still encoded.
  std::map<std::string, std::string> params;
};

// A fixed answer a test put in place of a route's own ("/__fake/answer").
struct ScriptedAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Held this long before the answer goes out.
  int delay_ms = 0;
  // No answer at all, not even the head, for as long as the fake is asked to hold one
  // (kNeverAnswerHoldMs): the client's own deadline has to end the request.
  bool never = false;
};

// How long a "never" answer holds its request. Bounded so that a forgotten client cannot keep
// a server thread for ever; far beyond any deadline a test waits out.
inline constexpr int kNeverAnswerHoldMs = 120'000;

class ServiceState {
 public:
  explicit ServiceState(ServiceOptions options);

  const ServiceOptions& options() const { return options_; }
  int port() const { return port_; }
  void set_port(int port) { port_ = port; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void record(ReceivedRequest request);
  std::vector<ReceivedRequest> received() const;
  std::string polish_script() const;
  void set_polish_script(std::string name);

  // Keyed by "METHOD pattern" ("DELETE /v1/vocabulary/{term}"). A route holds a sequence of
  // answers: each request takes the next, and the last one stays for every later request.
  std::optional<ScriptedAnswer> scripted(const std::string& route);
  // Replaces the route's answers, or with `append` adds one after them.
  void set_scripted(std::string route, ScriptedAnswer answer, bool append = false);
  void clear_scripted();

  // The preferences object; an update changes only the keys it holds, null clearing a key.
  support::json::Value preferences() const;
  void patch_preferences(const support::json::Object& update);

  // The vocabulary's rows, in the order they were added. Terms are compared as sent, after
  // percent-decoding. Starring flips a known term between "starred" and "manual" and gives the
  // new state; an unknown term counts as starred and is not added.
  support::json::Value vocabulary() const;
  void add_term(const std::string& term);
  void delete_term(const std::string& term);
  void patch_term(const std::string& term, const support::json::Object& fields);
  bool star_term(const std::string& term);
  void reset_vocabulary();

  // The pending edits still waiting; resolving or dismissing one takes it off the list.
  support::json::Value pending_edits() const;
  void settle_pending_edit(const std::string& id);

  // The review session waiting next (null once it was skipped).
  support::json::Value next_review_session() const;
  void skip_review_session(const std::string& id);

  // What PUT "/v1/cloud/token" and PUT "/v1/cloud/active-org" last stored. The token record is
  // kept in the private folder too, and read back from there at start; a failure to keep or
  // forget it there fails the request and changes nothing held.
  support::json::Value enterprise_status() const;
  support::Result<void> store_token(const support::json::Object& body);
  // Whether a token of either kind (cloud or workspace) is held.
  bool holds_token() const;
  support::Result<void> clear_token();
  void set_active_org(const support::json::Value& id);

 private:
  const ServiceOptions options_;
  const KeptSignIn kept_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
  std::string polish_script_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripted_;
  support::json::Object preferences_;
  support::json::Array vocabulary_;
  support::json::Array pending_edits_;
  std::vector<std::string> skipped_reviews_;
  support::json::Object token_;  // empty: no sign-in held
  support::json::Value active_org_;
};

enum class Auth {
  Secret,     // "Bearer {secret}": every backend route but the health checks
  None,       // the health checks and the cloud account service
  Workspace,  // "Bearer {workspace_token}"
  Assistant,  // "Bearer {assistant_token}"
};

struct Route {
  std::string method;
  // Segments, "{name}" standing for any one non-empty segment. Literal rows come before the
  // placeholder rows they would also match ("/v1/vocabulary/all" before "/v1/vocabulary/{term}").
  std::string path;
  Auth auth = Auth::Secret;
  bool recorded = true;  // kept for /__fake/requests
  std::function<void(ServiceState&, const ReceivedRequest&, httplib::Response&)> handle;
};

std::vector<Route> route_table();

// A path segment with its %XX escapes decoded; a malformed escape is kept as it stands.
std::string percent_decoded(std::string_view segment);

// The review session the fake offers until it is skipped.
support::json::Value sample_review_session();

// The first row of `routes` for this method whose pattern matches `path` (still encoded), with
// the placeholders it bound; none when no row does.
const Route* match_route(const std::vector<Route>& routes, const std::string& method, const std::string& path,
                         std::map<std::string, std::string>& params);

// Binds 127.0.0.1 at the options' port, prints "listening on 127.0.0.1:{port}" on standard
// output and serves until the process is ended. Returns an exit status
// when it cannot serve.
int serve(ServiceState& state);

}  // namespace fake_backend
