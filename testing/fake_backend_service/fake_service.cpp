#include "testing/fake_backend_service/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string_view>
#include <thread>

namespace fake_backend {

namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

// Flattens the library's request into plain data that can be recorded. The path stays
// percent-encoded: "/a/b%2Fc?x=1" gives path "/a/b%2Fc" and query "x=1", so a later split at "/"
// still sees two segments after the leading one.
ReceivedRequest receive(const httplib::Request& req, const httplib::ContentReader* reader) {
  ReceivedRequest out;
  out.method = req.method;
  const std::string& target = req.target.empty() ? req.path : req.target;
  const auto question = target.find('?');
  out.path = target.substr(0, question);
  if (question != std::string::npos) out.query = target.substr(question + 1);
  for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
  // GET is registered without a content reader, so its body, if there is one, is already in
  // req.body; for the other methods the body has to be pulled through the reader.
  if (reader == nullptr) {
    out.body = req.body;
  } else if (req.is_multipart_form_data()) {
    (*reader)(
        [&](const httplib::MultipartFormData& part) {
          // The first callback opens a part and the second appends to the newest one, because one
          // part's content may arrive in several chunks. Returning true tells the library to go on
          // reading.
          out.parts.push_back({part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t size) {
          if (!out.parts.empty()) out.parts.back().content.append(data, size);
          return true;
        });
  } else {
    (*reader)([&](const char* data, std::size_t size) {
      out.body.append(data, size);
      return true;
    });
  }
  return out;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view given, std::string_view expected) {
  // The loop indexes both strings by the length of the first, so equal lengths must be established
  // before it.
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

// Picks the token that the route's Auth kind asks for and compares the whole header value, the
// "Bearer " prefix included. Auth::None passes before any header is looked at.
bool authorised(const ServiceState& state, Auth auth, const httplib::Request& req) {
  std::string expected;
  switch (auth) {
    case Auth::None: return true;
    case Auth::Secret: expected = state.options().secret; break;
    case Auth::Workspace: expected = state.options().workspace_token; break;
    case Auth::Assistant: expected = state.options().assistant_token; break;
  }
  if (!req.has_header("Authorization")) return false;
  return same_secret(req.get_header_value("Authorization"), "Bearer " + expected);
}

bool control_route(const Route& route) { return route.path.starts_with("/__fake/"); }

bool authorised_by_control_token(const ServiceState& state, const httplib::Request& req) {
  const std::string& token = state.options().control_token;
  // With no control token configured this way in is closed, whatever the header holds.
  if (token.empty() || !req.has_header("Authorization")) return false;
  return same_secret(req.get_header_value("Authorization"), "Bearer " + token);
}

// Splits at every "/" and keeps empty pieces: "/v1/terms" gives "", "v1", "terms", and a trailing
// slash adds one more "". A pattern and a path therefore match only if they agree on leading and
// trailing slashes.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The body is read before the route is known, so that unmatched and refused requests can be
// recorded with their content.
void dispatch(ServiceState& state, const std::vector<Route>& routes, const httplib::Request& req,
              httplib::Response& res, const httplib::ContentReader* reader) {
  ReceivedRequest request = receive(req, reader);
  const Route* route = match_route(routes, request.method, request.path, request.params);
  if (route == nullptr) {
    state.record(request);
    res.status = 404;
    res.set_content("{\"error\":\"no such route\"}", "application/json");
    return;
  }
  // Recording comes before the authorisation check, so a request answered with 401 still shows up
  // in the record. The route can opt out; an unmatched request cannot.
  if (route->recorded) state.record(request);
  // The control token is an additional key for the "/__fake/" routes alone; on other routes only
  // the token of the route's own Auth kind counts.
  if (!authorised(state, route->auth, req) && !(control_route(*route) && authorised_by_control_token(state, req))) {
    res.status = 401;
    res.set_content("{\"error\":\"missing or wrong bearer secret\"}", "application/json");
    return;
  }
  // Scripts are looked up by the route's pattern, not by the path sent: one for "DELETE /x/{id}"
  // covers every id. They apply only after authorisation, and the route's handler is then not run,
  // so its state changes do not happen.
  if (auto answer = state.scripted(route->method + " " + route->path)) {
    const int hold_ms = answer->never ? kNeverAnswerHoldMs : answer->delay_ms;
    // Only this request's thread sleeps. scripted() has returned a copy and released the mutex, so
    // other requests go on being served meanwhile.
    if (hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    res.status = answer->status;
    res.set_content(answer->body, answer->content_type);
    return;
  }
  route->handle(state, request, res);
}

}  // namespace

// The first match in table order wins, so a literal route must stand before a pattern of the same
// shape that would also accept it. params is written only on a match. The returned pointer points
// into routes and is valid only while that vector is unchanged.
const Route* match_route(const std::vector<Route>& routes, const std::string& method, const std::string& path,
                         std::map<std::string, std::string>& params) {
  const std::vector<std::string> given = segments(path);
  for (const Route& route : routes) {
    if (route.method != method) continue;
    const std::vector<std::string> pattern = segments(route.path);
    if (pattern.size() != given.size()) continue;
    std::map<std::string, std::string> bound;
    bool matches = true;
    for (std::size_t i = 0; i < pattern.size() && matches; ++i) {
      const std::string& part = pattern[i];
      // A segment such as "{id}" binds the piece sent under "id", still percent-encoded. The size
      // test leaves a bare "{}" as literal text, and an empty piece does not satisfy a
      // placeholder.
      if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
        if (given[i].empty()) matches = false;
        bound[part.substr(1, part.size() - 2)] = given[i];
      } else {
        matches = part == given[i];
      }
    }
    if (matches) {
      params = std::move(bound);
      return &route;
    }
  }
  return nullptr;
}

// kept_ and polish_script_ are initialised from options_, not from the moved-from parameter, so
// options_ must stay declared before both of them in the class.
ServiceState::ServiceState(ServiceOptions options)
    : options_(std::move(options)), kept_(options_.private_folder), polish_script_(options_.polish_script) {
  if (auto kept = kept_.load()) token_ = std::move(*kept);
  // These keys are also the full set that patch_preferences can change, since it skips keys it
  // does not find. The null entries are there so that they can be set later.
  preferences_ = Object{{"user_id", "user-1"},
                        {"selected_model", "polish-small"},
                        {"tone_preset", "neutral"},
                        {"custom_prompt", nullptr},
                        {"language", "auto"},
                        {"output_language", "english"},
                        {"auto_paste", true},
                        {"edit_capture", true},
                        {"polish_text_hotkey", "ctrl+shift+p"},
                        {"record_hotkey", "caps_lock"},
                        {"learning_enabled", true},
                        {"server_runtime_enabled", false},
                        {"server_audio_runtime_enabled", false},
                        {"gemini_api_key", nullptr},
                        {"gateway_api_key", nullptr},
                        {"groq_api_key", nullptr},
                        {"deepinfra_api_key", nullptr},
                        {"llm_provider", "gateway"}};
  vocabulary_ = Array{Value(Object{{"term", "Tolvane"},
                                   {"weight", 1.5},
                                   {"use_count", 3},
                                   {"last_used", 1704067200000},
                                   {"source", "manual"},
                                   {"meaning", "the product"}})};
  pending_edits_ = Array{Value(Object{{"id", "pe-1"},
                                      {"recording_id", "rec-1"},
                                      {"ai_output", "Jon"},
                                      {"user_kept", "John"},
                                      {"timestamp_ms", 1704067200000}})};
}

namespace {

bool is_row_of(const Value& row, std::string_view key, std::string_view value) {
  auto text = row[key].as_string();
  return text && *text == value;
}

}  // namespace

Value ServiceState::vocabulary() const {
  std::lock_guard lock(mutex_);
  return Value(Object{{"terms", vocabulary_}, {"total", static_cast<std::int64_t>(vocabulary_.size())}});
}

// Adding a term that exists leaves its row as it is, with its weight, use count and meaning. The
// comparison is exact, so a different case makes a second row.
void ServiceState::add_term(const std::string& term) {
  std::lock_guard lock(mutex_);
  for (const Value& row : vocabulary_) {
    if (is_row_of(row, "term", term)) return;
  }
  vocabulary_.emplace_back(Object{
      {"term", term}, {"weight", 1.5}, {"use_count", 0}, {"last_used", 0}, {"source", "manual"}, {"meaning", nullptr}});
}

void ServiceState::delete_term(const std::string& term) {
  std::lock_guard lock(mutex_);
  std::erase_if(vocabulary_, [&](const Value& row) { return is_row_of(row, "term", term); });
}

// Only the three descriptive fields can be changed here; other members of the update are dropped
// silently, and an unknown term changes nothing.
void ServiceState::patch_term(const std::string& term, const Object& fields) {
  std::lock_guard lock(mutex_);
  for (Value& row : vocabulary_) {
    if (!is_row_of(row, "term", term)) continue;
    for (const auto& member : fields) {
      if (member.key == "meaning" || member.key == "term_type" || member.key == "example_context") {
        // insert_or_assign is needed because rows start without "term_type" and "example_context".
        // The unchecked get_object() relies on every row being an object, as the constructor and
        // add_term make them.
        row.get_object()->insert_or_assign(member.key, member.value);
      }
    }
  }
}

// Toggles the star and returns the new state: "manual" becomes "starred" and gives true, the next
// call gives false. The earlier source is not remembered, so unstarring always ends at "manual".
bool ServiceState::star_term(const std::string& term) {
  std::lock_guard lock(mutex_);
  for (Value& row : vocabulary_) {
    if (!is_row_of(row, "term", term)) continue;
    const bool starred = !is_row_of(row, "source", "starred");
    row.get_object()->insert_or_assign("source", Value(starred ? "starred" : "manual"));
    return starred;
  }
  return true;
}

void ServiceState::reset_vocabulary() {
  std::lock_guard lock(mutex_);
  vocabulary_.clear();
}

Value ServiceState::pending_edits() const {
  std::lock_guard lock(mutex_);
  return Value(Object{{"edits", pending_edits_}, {"total", static_cast<std::int64_t>(pending_edits_.size())}});
}

// Removes the edit whichever way it was decided; an id that is unknown or already settled is no
// error.
void ServiceState::settle_pending_edit(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_edits_, [&](const Value& edit) { return is_row_of(edit, "id", id); });
}

// Returns a null Value once the sample's id has been skipped. The id is dereferenced unchecked, so
// the sample must carry a string "id".
Value ServiceState::next_review_session() const {
  Value session = sample_review_session();
  std::lock_guard lock(mutex_);
  const std::string id(*session["id"].as_string());
  if (std::find(skipped_reviews_.begin(), skipped_reviews_.end(), id) != skipped_reviews_.end()) return Value();
  return session;
}

void ServiceState::skip_review_session(const std::string& id) {
  std::lock_guard lock(mutex_);
  skipped_reviews_.push_back(id);
}

// Decodes one path segment, after the split at "/". In "a%2Fb" the digits 2 and 15 give 2 * 16 +
// 15 = 47, which is "/". An incomplete or non-hex escape such as "50%" or "%zz" is copied
// unchanged, "+" stays "+", and decoding is done once, so "%252F" becomes "%2F".
std::string percent_decoded(std::string_view segment) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const int high = segment[i] == '%' && i + 2 < segment.size() ? digit(segment[i + 1]) : -1;
    const int low = high >= 0 ? digit(segment[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

void ServiceState::record(ReceivedRequest request) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(request));
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<ReceivedRequest> ServiceState::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ServiceState::polish_script() const {
  std::lock_guard lock(mutex_);
  return polish_script_;
}

void ServiceState::set_polish_script(std::string name) {
  std::lock_guard lock(mutex_);
  polish_script_ = std::move(name);
}

std::optional<ScriptedAnswer> ServiceState::scripted(const std::string& route) {
  std::lock_guard lock(mutex_);
  auto found = scripted_.find(route);
  if (found == scripted_.end() || found->second.empty()) return std::nullopt;
  ScriptedAnswer answer = found->second.front();
  // The last answer is never removed and so repeats: a queue of 503 then 200 answers 503, 200, 200
  // and so on until it is replaced or cleared. The answer is copied before the pop, which destroys
  // the front element.
  if (found->second.size() > 1) found->second.pop_front();
  return answer;
}

// Without append the new answer replaces the route's whole queue; with it, it comes after those
// still waiting. The route string must have the form dispatch looks up: method, one space,
// pattern.
void ServiceState::set_scripted(std::string route, ScriptedAnswer answer, bool append) {
  std::lock_guard lock(mutex_);
  auto& answers = scripted_[std::move(route)];
  if (!append) answers.clear();
  answers.push_back(std::move(answer));
}

void ServiceState::clear_scripted() {
  std::lock_guard lock(mutex_);
  scripted_.clear();
}

Value ServiceState::preferences() const {
  std::lock_guard lock(mutex_);
  return Value(preferences_);
}

// Keys not already present are ignored rather than added, and "user_id" cannot be changed. Values
// are stored without a type check.
void ServiceState::patch_preferences(const Object& update) {
  std::lock_guard lock(mutex_);
  for (const auto& member : update) {
    if (member.key == "user_id") continue;
    if (Value* held = preferences_.find(member.key)) *held = member.value;
  }
}

Value ServiceState::enterprise_status() const {
  std::lock_guard lock(mutex_);
  auto text = [&](std::string_view key) -> Value {
    const Value* value = token_.find(key);
    return value != nullptr ? *value : Value();
  };
  // A stored "server_url" is what counts as connected, not a token. With a token but no
  // "server_url", holds_token() is true while this reports connected false and a null token.
  const bool workspace = token_.contains("server_url");
  return Value(Object{{"connected", workspace},
                      {"email", text("email")},
                      {"server_url", text("server_url")},
                      {"org_name", text("org_name")},
                      {"active_org_id", active_org_},
                      {"personal_mode", workspace ? Value(false) : Value()},
                      {"token", workspace ? text("token") : Value()}});
}

support::Result<void> ServiceState::store_token(const Object& body) {
  std::lock_guard lock(mutex_);
  // TRY returns early if saving fails, so the token in memory changes only after the kept copy
  // has. The lock spans both steps, so two concurrent calls cannot leave them different. The body
  // replaces the old token object whole; nothing is merged.
  TRY(kept_.save(body));
  token_ = body;
  return {};
}

bool ServiceState::holds_token() const {
  std::lock_guard lock(mutex_);
  return token_.contains("token");
}

// Forgets the kept copy first, for the same reason as store_token, and drops the active
// organisation along with the token.
support::Result<void> ServiceState::clear_token() {
  std::lock_guard lock(mutex_);
  TRY(kept_.forget());
  token_ = Object();
  active_org_ = Value();
  return {};
}

void ServiceState::set_active_org(const Value& id) {
  std::lock_guard lock(mutex_);
  active_org_ = id;
}

// Returns 4 when the port cannot be bound, 5 when listening fails and 0 after a normal stop. The
// handlers hold references to state and to the local routes, which is sound because this call does
// not return while they can run.
int serve(ServiceState& state) {
  httplib::Server server;
  const std::vector<Route> routes = route_table();
  auto plain = [&state, &routes](const httplib::Request& req, httplib::Response& res) {
    dispatch(state, routes, req, res, nullptr);
  };
  auto with_body = [&state, &routes](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    dispatch(state, routes, req, res, &reader);
  };
  // Every request comes to one dispatcher, which matches the path as it was sent (before
  // percent-decoding), so that an encoded "/" inside a value stays inside its segment.
  const std::string any = ".*";
  server.Get(any, plain);
  server.Post(any, with_body);
  server.Put(any, with_body);
  server.Patch(any, with_body);
  server.Delete(any, with_body);
  // The main window calls the service straight from its page, which is another origin: every
  // answer, a 404 or a 401 too, lets that page read it, and the preflights of its authorised
  // requests are answered.
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  // Preflights skip dispatch: browsers send them without the Authorization header, so a token
  // check would refuse them. They are not recorded either.
  server.Options(any, [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
  });
  server.set_tcp_nodelay(true);

  int port = state.options().port;
  // Port 0 asks the system for a free port. Both ways of failing end in a port of zero or less, so
  // one check covers them.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "fake backend: cannot bind 127.0.0.1:" << state.options().port << "\n";
    return 4;
  }
  // Set before any request is served, so handlers see the real port even when 0 was asked for.
  state.set_port(port);
  // std::endl flushes, which matters when standard output is a pipe: a parent process waiting for
  // this line to learn the port would otherwise wait on a buffer. The port is already bound by
  // then.
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  return server.listen_after_bind() ? 0 : 5;
}

}  // namespace fake_backend
