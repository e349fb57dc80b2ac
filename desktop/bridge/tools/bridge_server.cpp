// Serves the program's embedded pages through the real bridge with a small scripted core, for
// the browser tests of the injected scripts. Prints "listening on <origin>", then one line
// "window <label> <address>" per window; each line "address <label>" read from standard input
// prints a fresh address, and the program ends when its standard input closes. Events the pages
// send print as "page-event <json>".
//
// The scripted core answers the commands "echo" (what it was called with), "fail" (rejects
// with args.message), "emit" (sends args.event with args.payload to every window) and
// "emit_to" (the same, to args.label) and "emit_big" (args.event with a text of args.size bytes,
// for a stream that falls too far behind); every other command is not found. Every operation the
// capability table lets through answers {operation, label}.
//
//   hesk_bridge_server [--port N]

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/bridge/bridge.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/config/embedded_assets.h"
#include "support/base/run_main.h"
#include "support/events/loop_main_thread.h"

namespace {

using hesk::bridge::Bridge;
using hesk::platform::CommandInvocation;
using Answer = support::Result<support::json::Value>;
using support::json::Object;
using support::json::Value;

std::mutex print_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: hesk_bridge_server [--port N]\n", stderr);
  return 2;
}

void print_address(Bridge& bridge, const std::string& label) {
  auto address = bridge.window_address(label);
  print_line(address ? "window " + label + " " + *address : "error " + address.error());
}

int run(int argc, char** argv) {
  Bridge::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg != "--port" || i + 1 >= argc) return usage();
    char* end = nullptr;
    long port = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) return usage();
    options.port = static_cast<std::uint16_t>(port);
  }
  auto loop = std::make_shared<support::LoopMainThread>();
  // The handlers reach the bridge once it exists; calls come only after it has started.
  Bridge* started = nullptr;
  options.table = hesk::config::embedded_assets();
  options.main_thread = loop;
  options.invoke = [&started](CommandInvocation call) {
    const Value& args = *call.json();
    Answer answer;
    if (call.name == "echo") {
      answer = Value(Object{{"command", call.name}, {"args", args}, {"label", call.window}});
    } else if (call.name == "fail") {
      answer = std::unexpected(std::string(args["message"].as_string().value_or("failed")));
    } else if (call.name == "emit") {
      started->emit(args["event"].as_string().value_or(""), args["payload"]);
      answer = Value();
    } else if (call.name == "emit_big") {
      started->emit(args["event"].as_string().value_or(""), Value(std::string(args["size"].as_u64().value_or(0), 'x')));
      answer = Value();
    } else if (call.name == "emit_to") {
      started->emit_to(args["label"].as_string().value_or(""), args["event"].as_string().value_or(""), args["payload"]);
      answer = Value();
    } else {
      return false;
    }
    call.resolver.answer(std::move(answer));
    return true;
  };
  options.operations = [](CommandInvocation call) {
    call.resolver.resolve(Value(Object{{"operation", call.name}, {"label", call.window}}));
    return true;
  };
  options.page_events = [](const hesk::bridge::PageEvent& event) {
    Object line{{"event", event.event}, {"payload", event.payload}, {"sender", event.sender}};
    line.append_unchecked("target", event.target ? Value(*event.target) : Value());
    print_line("page-event " + Value(std::move(line)).dump());
  };
  auto bridge = Bridge::start(std::move(options));
  if (!bridge) {
    std::fprintf(stderr, "hesk_bridge_server: %s\n", bridge.error().c_str());
    return 1;
  }
  started = bridge->get();
  print_line("listening on " + (*bridge)->origin());
  for (const auto& window : hesk::config::bridge::kWindowPages) print_address(**bridge, std::string(window.label));
  // The parent holds our standard input; when it goes away, so do we.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("address ")) print_address(**bridge, line.substr(8));
  }
  (*bridge)->stop();
  loop->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return support::run_main(argc, argv, run); }
