#pragma once
// A real bridge on 127.0.0.1 with a test's handlers, driven through the loopback test client.
// The windows' tokens are found the way a browser finds them: launch code, cookie, page.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/bridge.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "desktop/config/asset_table.h"
#include "support/events/loop_main_thread.h"
#include "support/json/value.h"
#include "support/time/manual_clock.h"

namespace hesk::config {
AssetTable bridge_fixture_assets();
}  // namespace hesk::config

namespace hesk::bridge {
using Answer = support::Result<support::json::Value>;
using platform::answer_at_once;
using platform::CommandInvocation;
using platform::Resolver;
}  // namespace hesk::bridge

namespace hesk::bridge::testing {

class BridgeHarness : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override {
    if (bridge) bridge->stop();
    loop->stop();
  }

  // Starts the bridge with what the test has set in `options`.
  void start() {
    options.table = config::bridge_fixture_assets();
    options.main_thread = loop;
    options.clock = clock;
    auto started = Bridge::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    host = host_of(bridge->origin());
  }

  // A new bridge, with new tokens, started from `options` as the test has set them again.
  void restart() {
    bridge->stop();
    bridge.reset();
    tokens_.clear();
    start();
  }

  std::string request_text(const RequestSpec& spec) const { return testing::request_text(spec, host); }

  // A bridge request as the label's page makes it.
  RequestSpec bridge_request(std::string_view label, std::string path, std::string body) {
    RequestSpec spec;
    spec.path = std::move(path);
    spec.origin = bridge->origin();
    spec.token = token(label);
    spec.body = std::move(body);
    return spec;
  }

  std::optional<HttpAnswer> exchange(const RequestSpec& spec) {
    Wire wire(bridge->port());
    if (!wire.send(request_text(spec))) return std::nullopt;
    return wire.read_answer();
  }

  std::optional<HttpAnswer> get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    RequestSpec spec;
    spec.method = "GET";
    spec.path = std::move(path);
    spec.headers = std::move(headers);
    return exchange(spec);
  }

  // The page answer a browser gets at the launch address of `label`, then with the cookie.
  using Opened = OpenedWindow;
  Opened open_window(std::string_view label) {
    auto address = bridge->window_address(label);
    EXPECT_TRUE(address) << address.error();
    if (!address) return {};
    auto opened = open_address(bridge->port(), *address);
    EXPECT_TRUE(opened) << "could not open " << *address;
    return opened ? *opened : Opened{};
  }

  // The window's token, as its page receives it.
  std::string token(std::string_view label) {
    auto known = tokens_.find(std::string(label));
    if (known != tokens_.end()) return known->second;
    Opened opened = open_window(label);
    auto& meta = opened.meta;
    EXPECT_TRUE(meta) << "no bridge in the page of " << label;
    if (!meta) return {};
    std::string value(*(*meta)["token"].as_string());
    tokens_[std::string(label)] = value;
    return value;
  }

  std::optional<HttpAnswer> invoke(std::string_view label, std::string command, support::json::Value args) {
    support::json::Object body{{"command", std::move(command)}, {"args", std::move(args)}};
    return exchange(bridge_request(label, "/__bridge/invoke", support::json::Value(std::move(body)).dump()));
  }
  std::optional<HttpAnswer> call(std::string_view label, std::string operation, support::json::Value args) {
    support::json::Object body{{"operation", std::move(operation)}, {"args", std::move(args)}};
    return exchange(bridge_request(label, "/__bridge/call", support::json::Value(std::move(body)).dump()));
  }
  std::optional<HttpAnswer> emit(std::string_view label, std::string event, support::json::Value payload,
                                 support::json::Value target = {}) {
    support::json::Object body{
        {"event", std::move(event)}, {"payload", std::move(payload)}, {"target", std::move(target)}};
    return exchange(bridge_request(label, "/__bridge/emit", support::json::Value(std::move(body)).dump()));
  }

  // An open event stream of `label`, with listeners of `events` registered on it.
  std::unique_ptr<StreamClient> open_stream(std::string_view label, std::vector<std::string> events = {}) {
    auto stream = std::make_unique<StreamClient>(bridge->port());
    if (!stream->open(request_text(bridge_request(label, "/__bridge/events", "{}")))) return nullptr;
    for (const std::string& event : events) {
      auto answer = call(label, "event:listen",
                         support::json::Object{{"event", event}, {"stream", support::json::Value(stream->id())}});
      if (!answer || answer->status != 200 || !parsed(*answer).contains("ok")) return nullptr;
    }
    return stream;
  }

  static support::json::Value parsed(const HttpAnswer& answer) {
    auto value = support::json::Value::parse(answer.body);
    return value ? *value : support::json::Value();
  }

  std::shared_ptr<support::LoopMainThread> loop = std::make_shared<support::LoopMainThread>();
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  Bridge::Options options;
  std::unique_ptr<Bridge> bridge;
  std::string host;

 private:
  std::map<std::string, std::string> tokens_;
};

}  // namespace hesk::bridge::testing
