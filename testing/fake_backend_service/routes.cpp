// The fake's route table. Routes of the real service are rows here; the control routes under
// "/__fake/" let a test steer the fake and read back what it received.

#include <httplib.h>
#include <unistd.h>

#include <chrono>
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
constexpr int kTrickleLines = 1200;

int health_status(const std::string& mode) {
  if (mode == "no-content") return 204;
  if (mode == "not-found") return 404;
  if (mode == "unavailable") return 503;
  return 200;
}

void health(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  res.status = health_status(state.options().health);
  if (res.status != 204) res.set_content("{\"status\":\"ok\"}", "application/json");
}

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

struct StreamState {
  const PolishScript* script = nullptr;
  std::size_t next = 0;
  int trickled = 0;
};

void voice_polish(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  const PolishScript* script = find_polish_script(state.polish_script());
  if (script == nullptr) {
    res.status = 500;
    res.set_content("unknown polish script", "text/plain");
    return;
  }
  res.status = script->status;
  if (script->status != 200) {
    res.set_content(script->body(), script->content_type);
    return;
  }
  auto stream = std::make_shared<StreamState>();
  stream->script = script;
  res.set_chunked_content_provider(script->content_type, [stream](std::size_t, httplib::DataSink& sink) {
    const auto& chunks = stream->script->chunks;
    if (stream->next < chunks.size()) {
      const std::string& chunk = chunks[stream->next++];
      return sink.write(chunk.data(), chunk.size());
    }
    if (stream->script->trickle && stream->trickled++ < kTrickleLines) {
      std::this_thread::sleep_for(kTrickleGap);
      static constexpr std::string_view kComment = ": still working\n";
      return sink.write(kComment.data(), kComment.size());  // false once the client has gone
    }
    sink.done();
    return true;
  });
}

void set_polish_script(ServiceState& state, const ReceivedRequest& request, httplib::Response& res) {
  if (find_polish_script(request.body) == nullptr) {
    res.status = 400;
    res.set_content("unknown polish script", "text/plain");
    return;
  }
  state.set_polish_script(request.body);
  res.status = 204;
}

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
                            {"headers", std::move(headers)},
                            {"body_hex", hex(request.body)},
                            {"parts", std::move(parts)}});
  }
  res.set_content(Value(std::move(out)).dump(), "application/json");
}

void info(ServiceState& state, const ReceivedRequest&, httplib::Response& res) {
  const support::Env env = support::Env::process();
  Object keys;
  for (const char* name : {"GATEWAY_API_KEY", "GEMINI_API_KEY", "DEEPINFRA_API_KEY"}) {
    auto value = env.get(name);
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

}  // namespace

std::vector<Route> route_table() {
  return {
      {"GET", "/v1/health", false, true, health},
      {"GET", "/v1/health/ping", false, true, health},
      {"POST", "/v1/voice/polish", true, true, voice_polish},
      {"PUT", "/__fake/polish-script", true, false, set_polish_script},
      {"GET", "/__fake/requests", true, false, received},
      {"GET", "/__fake/info", true, false, info},
  };
}

}  // namespace fake_backend
