/*
 * Answers two kinds of HTTP request from one shared State. Bridge calls are authorised first and
 * then sorted by path: commands and shell operations are posted to the event loop and answered
 * later, while listen, unlisten and emit are answered on the spot. Page requests end as a redirect
 * that leaves a session cookie, as a page with the bridge injected, or as a page without it.
 * Startup has a fixed order: the server starts, the tokens are issued for its port, and only then
 * does ready let requests through.
 */
#include "desktop/bridge/bridge.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "desktop/bridge/detail/event_streams.h"
#include "desktop/bridge/detail/page_injection.h"
#include "desktop/bridge/detail/request_bodies.h"
#include "desktop/bridge/detail/window_sessions.h"
#include "desktop/bridge/injected_scripts.h"
#include "desktop/config/asset_http.h"
#include "desktop/config/bridge_contract.h"
#include "support/log/log.h"

namespace hesk::bridge {
namespace {

namespace contract = config::bridge;
using config::LaterAnswer;
using config::RouteAnswer;
using config::RouteRequest;
using support::json::Object;
using support::json::Value;

constexpr std::string_view kLogTarget = "hesk_desktop::bridge";
constexpr std::string_view kBridgePrefix = "/__bridge/";
constexpr std::string_view kListen = "event:listen";
constexpr std::string_view kUnlisten = "event:unlisten";
constexpr std::string_view kEmit = "event:emit";
constexpr std::string_view kEmitTo = "event:emit_to";

RouteAnswer text_answer(int status, std::string text) {
  RouteAnswer a;
  a.status = status;
  a.body = std::move(text);
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

// A call's answer as the page reads it: {"ok": value} or {"error": text}.
RouteAnswer call_answer(const platform::CommandAnswer& answer) {
  RouteAnswer a;
  a.content_type = "application/json";
  a.headers.emplace_back("Cache-Control", "no-store");
  Object body;
  if (answer.rejected) {
    body.append_unchecked("error", Value(platform::rejection_text(answer.value)));
  } else {
    body.append_unchecked("ok", answer.value);
  }
  a.body = Value(std::move(body)).dump();
  return a;
}

// The bridge's own operations answer a value or a sentence.
using Answer = support::Result<Value>;

// Puts the bridge's own results into the same JSON form as a handler's answer, so the page reads
// both alike: an error sentence becomes a rejection, a value is passed on as it is.
RouteAnswer call_answer(const Answer& answer) {
  return call_answer(answer ? platform::CommandAnswer{false, *answer}
                            : platform::CommandAnswer{true, Value(answer.error())});
}

// The page's navigations and reloads come from nowhere or from this origin; a request another
// site made (even another port of this host) gets no bridge. Browsers that do not say are taken
// at their word: the Host and cookie rules still hold.
bool same_origin_navigation(const RouteRequest& request) {
  const auto& site = request.facts.sec_fetch_site;
  return !site || *site == "none" || *site == "same-origin";
}

// Gives the first value when a key is repeated. The view points into request.query, so it must not
// outlive the request.
std::optional<std::string_view> query_value(const RouteRequest& request, std::string_view key) {
  for (const auto& [k, v] : request.query) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace

// Everything the server's hooks and the event-loop tasks use. Bridge holds one shared reference
// and each posted task another, so a task that runs after the Bridge is gone still finds its
// handler and options.
struct Bridge::State {
  Options options;
  config::CapabilityTable capabilities;
  detail::EventStreams streams{kMaxStreamsPerWindow};
  detail::WindowSessions sessions{kMaxLaunchCodesPerWindow};
  std::unique_ptr<config::AssetHttpServer> server;
  // Set once the port is known, before `ready`; read-only afterwards.
  std::optional<contract::BridgeAccess> access;
  // Guards access: the server can call the hooks before access is filled, so they test this flag
  // before touching it.
  std::atomic<bool> ready{false};
  std::atomic<bool> stopped{false};
  // Weak, because a shared pointer to itself would keep the state alive for good. It is locked to
  // give each posted task its own reference.
  std::weak_ptr<State> self;

  // Runs the call on the event loop through `handler`; its answer goes to `later`.
  void run_on_loop(const char* post_label, const platform::CommandHandler* handler, std::string name, Value args,
                   std::string label, std::shared_ptr<LaterAnswer> later) {
    // Built from a copy of name, before name is moved into the call below. This resolver also
    // stays behind when the call moves into the task, so it can still answer if posting fails.
    platform::Resolver resolver(name, [later](platform::CommandAnswer answer) { later->answer(call_answer(answer)); });
    // handler points into this state's options, so the task must hold the state for that pointer
    // to stay valid.
    auto state = self.lock();
    platform::CommandInvocation call{std::move(name), std::move(args), std::move(label), resolver};
    bool posted = options.main_thread->post(post_label, [state, handler, call = std::move(call)] {
      // The handler gets its own copy; this one stays to answer a name it does not take.
      bool handled = *handler && (*handler)(call);
      if (!handled) call.resolver.reject(Value(platform::command_not_found_text(call.name)));
    });
    // The task will not run, so the page is answered here instead of being left waiting.
    if (!posted) resolver.reject(Value("the shell's event loop has stopped"));
  }

  std::optional<RouteAnswer> invoke(const RouteRequest& request, const std::string& label,
                                    const config::TakeRequest& take) {
    // The body is parsed before take() is called, so a malformed one is answered directly with
    // 400. Once take() has been called the answer goes through the object it gave, and the empty
    // return value says so.
    auto body = detail::parse_invoke(request.body);
    if (!body) return text_answer(400, body.error());
    run_on_loop("bridge.invoke", &options.invoke, std::move(body->name), std::move(body->args), label, take());
    return std::nullopt;
  }

  std::optional<RouteAnswer> call(const RouteRequest& request, const std::string& label,
                                  const config::TakeRequest& take) {
    auto body = detail::parse_call(request.body);
    if (!body) return text_answer(400, body.error());
    // Checked before the name is looked at, so listen, unlisten and emit need the capability as
    // much as the shell's operations do. A denial reaches the page as {"error": text}, like any
    // rejected call, and not as the 400 of a malformed body.
    if (auto allowed = capabilities.check(body->name, label, config::CallOrigin::local); !allowed) {
      return call_answer(std::unexpected(allowed.error()));
    }
    if (body->name == kListen) return call_answer(listen(body->args, label));
    if (body->name == kUnlisten) return call_answer(unlisten(body->args, label));
    if (body->name == kEmit || body->name == kEmitTo) {
      auto emitted = emit_operation(body->name, body->args, label);
      // A successful emit has nothing to report, so the page gets {"ok": null}.
      return call_answer(emitted ? Answer(Value()) : Answer(std::unexpected(emitted.error())));
    }
    run_on_loop("bridge.call", &options.operations, std::move(body->name), std::move(body->args), label, take());
    return std::nullopt;
  }

  // The label comes from the caller's authorisation and not from the arguments, and it is passed
  // along with the stream id the page names. The new listener's id is the answer, and the page
  // hands it back to unlisten.
  Answer listen(const Value& args, const std::string& label) {
    const Value* event = args.find("event");
    const Value* stream = args.find("stream");
    if (!event || !event->is_string() || !stream || !stream->as_u64()) {
      return std::unexpected(std::string("event:listen needs \"event\" as a string and \"stream\" as a stream id"));
    }
    if (!detail::valid_event_name(*event->get_string())) return std::unexpected(std::string(detail::kInvalidEventName));
    TRY_ASSIGN(std::uint64_t id, streams.listen(label, *stream->as_u64(), *event->get_string()));
    return Value(id);
  }

  Answer unlisten(const Value& args, const std::string& label) {
    const Value* id = args.find("id");
    if (!id || !id->as_u64()) return std::unexpected(std::string("event:unlisten needs \"id\" as a listener id"));
    // Nothing is reported back from this step: a well-formed id is answered with null whatever
    // became of it.
    streams.unlisten(label, *id->as_u64());
    return Value();
  }

  // event:emit and event:emit_to called as operations: their arguments are the emit body's.
  support::Result<void> emit_operation(std::string_view operation, const Value& args, const std::string& label) {
    // Arguments that are not an object are replaced by an empty one, so that target can be set on
    // it and parse_emit has an object to judge.
    Value body = args.is_object() ? args : Value(Object{});
    // Overwrites a target the page may have sent. The capability check was for event:emit, so
    // {"target": "main"} must not turn this into an event for one window.
    if (operation == kEmit) body["target"] = Value();
    TRY_ASSIGN(auto parsed, detail::parse_emit(body.dump()));
    if (operation == kEmitTo && !parsed.target) {
      return std::unexpected(std::string("event:emit_to needs \"target\" as a window label"));
    }
    deliver(std::move(parsed), label);
    return {};
  }

  std::optional<RouteAnswer> emit(const RouteRequest& request, const std::string& label) {
    auto body = detail::parse_emit(request.body);
    if (!body) return text_answer(400, body.error());
    // The capability to check follows from the body: with a target of "main" the page needs
    // event:emit_to, with no target it needs event:emit.
    std::string_view operation = body->target ? kEmitTo : kEmit;
    if (auto allowed = capabilities.check(operation, label, config::CallOrigin::local); !allowed) {
      return call_answer(std::unexpected(allowed.error()));
    }
    deliver(std::move(*body), label);
    return call_answer(Value());
  }

  // A page's event goes to the windows' streams at once and to the core on the event loop.
  void deliver(detail::EmitBody body, const std::string& sender) {
    // This view points into body.target, so the streams must be served before body is moved into
    // the page event below.
    std::optional<std::string_view> target;
    if (body.target) target = *body.target;
    streams.send(target, body.event, body.payload);
    if (!options.page_events) return;
    auto state = self.lock();
    // The post's result is dropped on purpose: if the event loop has stopped, the windows have
    // still been sent the event and only the core misses it.
    PageEvent event{std::move(body.event), std::move(body.payload), std::move(body.target), sender};
    (void)options.main_thread->post("bridge.page_event",
                                    [state, event = std::move(event)] { state->options.page_events(event); });
  }

  std::optional<RouteAnswer> open_events(const RouteRequest& request, const std::string& label,
                                         const config::TakeRequest& take) {
    // The body is only checked for form; nothing in it is used afterwards.
    if (auto body = detail::parse_stream_request(request.body); !body) return text_answer(400, body.error());
    // Refuses a ninth stream while the request can still be answered directly. Another request may
    // take the last place between this count and open(), so the failure of open() is handled as
    // well.
    if (streams.open_count(label) >= kMaxStreamsPerWindow) {
      return text_answer(429, fmt::format("this window already holds {} event streams", kMaxStreamsPerWindow));
    }
    auto later = take();
    auto id = streams.open(label, later);
    if (!id) {
      // take() has already been called, so this refusal has to go through later and not through
      // the return value.
      later->answer(text_answer(429, id.error()));
      return std::nullopt;
    }
    RouteAnswer head;
    head.content_type = "text/event-stream";
    head.headers.emplace_back("Cache-Control", "no-store");
    // The stream's id comes first: the page names it when it registers a listener.
    head.body = detail::sse_message(Value(Object{{"stream", Value(*id)}}));
    later->open_stream(head);
    return std::nullopt;
  }

  std::optional<RouteAnswer> route(const RouteRequest& request, const config::TakeRequest& take) {
    // Must stay ahead of authorize(), because access may still be empty until ready is set.
    if (!ready) return text_answer(503, "the bridge is starting");
    // Comes before the method and path tests, so a caller without a valid token gets 403 for every
    // path and learns nothing about which ones exist.
    auto label = access->authorize(request.facts);
    if (!label) {
      support::log::debug(kLogTarget, fmt::format("[bridge] {} refused: {}", request.path, label.error()));
      return text_answer(403, label.error());
    }
    if (request.method != "POST") {
      RouteAnswer refused = text_answer(405, "bridge requests are POST requests");
      // HTTP requires a 405 answer to name the methods that are allowed.
      refused.headers.emplace_back("Allow", "POST");
      return refused;
    }
    if (request.path == contract::kInvokePath) return invoke(request, *label, take);
    if (request.path == contract::kCallPath) return call(request, *label, take);
    if (request.path == contract::kEmitPath) return emit(request, *label);
    if (request.path == contract::kEventsPath) return open_events(request, *label, take);
    return text_answer(404, "no such bridge path");
  }

  // The label must be one that has a token, since the lookup is dereferenced without a test;
  // window_script checks this before it calls.
  std::string meta_json(std::string_view label) const {
    Object meta;
    meta.append_unchecked("protocol", Value(contract::kProtocol));
    meta.append_unchecked("label", Value(label));
    meta.append_unchecked("token", Value(*access->token_for(label)));
    return Value(std::move(meta)).dump();
  }

  void page(const RouteRequest& request, RouteAnswer& page) {
    // A page differs by who asks for it and holds a token when bridged: never kept by a cache.
    page.headers.emplace_back("Cache-Control", "no-store");
    // The page is then served without a bridge instead of being refused.
    if (!ready || !same_origin_navigation(request)) return;
    if (auto code = query_value(request, "launch")) {
      // A code that cannot be redeemed is no error: the request goes on to the session check, so a
      // spent address still opens the bridged page in a browser that holds the cookie.
      if (auto label = sessions.redeem(*code)) {
        // The code is spent; the cookie stands in for it from now on, and the address the
        // browser keeps holds no code.
        page.status = 303;
        page.body.clear();
        page.content_type = "text/plain; charset=utf-8";
        page.headers.emplace_back("Location", detail::page_path(*label));
        page.headers.emplace_back("Set-Cookie", sessions.session_cookie(*label));
        support::log::info(kLogTarget, fmt::format("[bridge] the {} window was opened in a browser", *label));
        return;
      }
    }
    std::string_view label = detail::label_for_page(request.query);
    // The session is tested for the window that this page's query names, so the token injected
    // below belongs to the same window.
    if (!sessions.has_session(request.cookie, label)) {
      if (options.mark_previews) page.body = detail::inject_preview_notice(page.body);
      return;
    }
    page.body = detail::inject_bridge(page.body, meta_json(label));
  }
};

Bridge::Bridge(std::shared_ptr<State> state) : state_(std::move(state)) {}

Bridge::~Bridge() { stop(); }

support::Result<std::unique_ptr<Bridge>> Bridge::start(Options options) {
  if (!options.main_thread) return std::unexpected(std::string("the bridge needs the event loop to run calls on"));
  if (options.host_name != contract::kLoopbackHost && !contract::valid_host_name(options.host_name)) {
    return std::unexpected(fmt::format("{:?} is not a host name the windows can be served on", options.host_name));
  }
  auto state = std::make_shared<State>();
  // Must be set before the server starts, because calls lock it to keep the state alive.
  state->self = state;
  // Taken out before options is moved as a whole on the next line; after that, options must not be
  // read again.
  state->capabilities = options.capabilities ? std::move(*options.capabilities) : config::resolve_capabilities().table;
  state->options = std::move(options);

  config::AssetHttpServer::Options server;
  server.table = state->options.table;
  server.local_files = state->options.local_files;
  server.port = state->options.port;
  server.clock = state->options.clock;
  server.host_name = state->options.host_name;
  // The server lives inside the state and is stopped before the state goes, so the hooks may
  // hold it by plain pointer.
  State* raw = state.get();
  config::RouteHooks hooks;
  hooks.prefix = std::string(kBridgePrefix);
  hooks.route = [raw](const RouteRequest& request, const config::TakeRequest& take) {
    return raw->route(request, take);
  };
  hooks.page = [raw](const RouteRequest& request, RouteAnswer& page) { raw->page(request, page); };
  server.hooks = std::move(hooks);
  TRY_ASSIGN(state->server, config::AssetHttpServer::start(std::move(server)));
  // Has to wait for the server: with port 0 the system picks the port, and only the running server
  // knows which one it got.
  state->access.emplace(contract::BridgeAccess::issue(state->server->port(), state->options.host_name));
  // Set last, so that a request that sees it true also sees access filled.
  state->ready = true;
  support::log::info(kLogTarget, fmt::format("[bridge] serving the windows on {}", state->server->origin()));
  return std::unique_ptr<Bridge>(new Bridge(std::move(state)));
}

void Bridge::emit(std::string_view event, Value payload) { state_->streams.send(std::nullopt, event, payload); }

void Bridge::emit_to(std::string_view label, std::string_view event, Value payload) {
  state_->streams.send(label, event, payload);
}

support::Result<std::string> Bridge::window_address(std::string_view label) {
  // Tested before a code is drawn, so an unknown label leaves no launch code behind.
  if (detail::page_path(label).empty()) return std::unexpected(fmt::format("no window is called {}", label));
  return detail::launch_address(origin(), label, state_->sessions.new_launch_code(label));
}

support::Result<std::string> Bridge::window_script(std::string_view label) const {
  if (!state_->access->token_for(label)) return std::unexpected(fmt::format("no window is called {}", label));
  // The meta global as the first injected script installs it from its attribute, given here as
  // a literal: a user script has no element to carry one.
  std::string script = fmt::format(
      "(function () {{\n"
      "  'use strict';\n"
      "  var given = {};\n"
      "  Object.defineProperty(window, '__TOLVANE_BRIDGE_META__', {{\n"
      "    value: Object.freeze({{ protocol: given.protocol, label: String(given.label), token: "
      "String(given.token) }}),\n"
      "    writable: false, enumerable: false, configurable: false,\n"
      "  }});\n"
      "}})();\n",
      state_->meta_json(label));
  // The literal above takes the place of the first injected script, so only the second, the bridge
  // object, is added. It has to follow the meta global, which must exist when it runs.
  script += injected_scripts()[1];
  return script;
}

std::uint16_t Bridge::port() const { return state_->server->port(); }

std::string Bridge::origin() const { return state_->server->origin(); }

void Bridge::stop() {
  // The exchange lets one caller through, so an explicit stop() followed by the destructor closes
  // things once. A second caller returns at once, even if the first is still stopping the server.
  if (!state_ || state_->stopped.exchange(true)) return;
  state_->streams.close_all();
  state_->server->stop();
}

}  // namespace hesk::bridge
