// A page's invoke round trip over the loopback bridge (POST, handler on the event loop, answer
// read back) and a core emit's way to a page's event stream, through the headless shell on
// 127.0.0.1. The client keeps its connection open, as a browser does. Targets: an invoke under
// 2 ms, an emit delivered under 5 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "desktop/bridge/headless/headless_shell.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "support/base/spawn_thread.h"

namespace hesk::config {
AssetTable bench_fixture_assets();
}  // namespace hesk::config

namespace {

using hesk::bridge::testing::bridge_request;
using hesk::bridge::testing::open_address;
using hesk::bridge::testing::request_text;
using hesk::bridge::testing::StreamClient;
using hesk::bridge::testing::Wire;
using support::json::Object;
using support::json::Value;

// The shell with its loop running, and the main window's token.
struct Running {
  std::unique_ptr<hesk::headless::HeadlessShell> shell;
  support::ThreadHandle loop;
  std::uint16_t port = 0;
  std::string host;
  std::string token;

  bool start() {
    hesk::headless::HeadlessShell::Options options;
    options.table = hesk::config::bench_fixture_assets();
    auto started = hesk::headless::HeadlessShell::start(std::move(options));
    if (!started) return false;
    shell = std::move(*started);
    if (!shell->build_window(hesk::platform::WindowBuilder("main", "index.html"))) return false;
    shell->set_command_handler([](hesk::platform::CommandInvocation call) {
      call.resolver.resolve(Value("pong"));
      return true;
    });
    port = shell->bridge().port();
    host = "127.0.0.1:" + std::to_string(port);
    auto opened = open_address(port, *shell->window_address("main"));
    if (!opened || !opened->meta) return false;
    token = std::string(*(*opened->meta)["token"].as_string());
    auto* raw = shell.get();
    loop = support::spawn_thread("bench-loop", [raw] { raw->run(); });
    return true;
  }

  void stop() {
    shell->exit(0);
    (void)loop.join();
  }
};

Running* running = nullptr;

void BM_InvokeRoundTrip(benchmark::State& state) {
  auto wire = std::make_unique<Wire>(running->port);
  const std::string request = request_text(
      bridge_request(running->port, running->token, "/__bridge/invoke", R"({"command":"ping"})"), running->host);
  for (auto _ : state) {
    std::optional<hesk::bridge::testing::HttpAnswer> answer;
    if (wire->send(request)) answer = wire->read_answer();
    if (!answer) {
      // The server ends a kept connection after its hundredth request; a browser then sends
      // the request again on a new one.
      wire = std::make_unique<Wire>(running->port);
      if (wire->send(request)) answer = wire->read_answer();
    }
    if (!answer || answer->body != R"({"ok":"pong"})") {
      state.SkipWithError("no answer");
      return;
    }
  }
}

BENCHMARK(BM_InvokeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with a new connection per call, as a page whose kept connection was closed makes it.
void BM_InvokeOnANewConnection(benchmark::State& state) {
  const auto spec = bridge_request(running->port, running->token, "/__bridge/invoke", R"({"command":"ping"})");
  for (auto _ : state) {
    auto answer = hesk::bridge::testing::exchange(running->port, spec);
    if (!answer || answer->body != R"({"ok":"pong"})") {
      state.SkipWithError("no answer");
      return;
    }
  }
}
BENCHMARK(BM_InvokeOnANewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CoreEmitToStream(benchmark::State& state) {
  StreamClient stream(running->port);
  if (!stream.open(
          request_text(bridge_request(running->port, running->token, "/__bridge/events", "{}"), running->host))) {
    state.SkipWithError("no stream");
    return;
  }
  Wire listen(running->port);
  listen.send(request_text(
      bridge_request(running->port, running->token, "/__bridge/call",
                     Value(Object{{"operation", "event:listen"},
                                  {"args", Object{{"event", "app-state"}, {"stream", Value(stream.id())}}}})
                         .dump()),
      running->host));
  if (!listen.read_answer()) {
    state.SkipWithError("no listener");
    return;
  }
  const Value payload = Object{{"state", "recording"}, {"phase", "recording"}, {"elapsed_ms", 1200}};
  for (auto _ : state) {
    (void)running->shell->emit("app-state", payload);
    if (!stream.next_message()) {
      state.SkipWithError("the event did not arrive");
      return;
    }
  }
}
BENCHMARK(BM_CoreEmitToStream)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Running shell;
  if (!shell.start()) {
    std::fputs("bridge_bench: the headless shell did not start\n", stderr);
    return 1;
  }
  running = &shell;
  benchmark::RunSpecifiedBenchmarks();
  shell.stop();
  benchmark::Shutdown();
  return 0;
}
