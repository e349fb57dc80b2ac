#pragma once
// For crash tests: splits a posted envelope into its three JSON lines and checks its framing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.h"

namespace hesk::core::testing {

struct ReadEnvelope {
  support::json::Value header;
  support::json::Value item;
  support::json::Value event;
  std::string payload;  // the event line as sent
};

// None (with a test failure) when the body is not header, item and payload lines, each ended
// by a line feed, with the item's length matching the payload.
inline std::optional<ReadEnvelope> read_envelope(std::string_view body) {
  std::size_t first = body.find('\n');
  std::size_t second = first == std::string_view::npos ? first : body.find('\n', first + 1);
  if (second == std::string_view::npos || !body.ends_with('\n')) {
    ADD_FAILURE() << "not an envelope: " << body;
    return std::nullopt;
  }
  ReadEnvelope out;
  out.payload = std::string(body.substr(second + 1, body.size() - second - 2));
  auto header = support::json::Value::parse(body.substr(0, first));
  auto item = support::json::Value::parse(body.substr(first + 1, second - first - 1));
  auto event = support::json::Value::parse(out.payload);
  if (!header || !item || !event) {
    ADD_FAILURE() << "envelope line is not JSON: " << body;
    return std::nullopt;
  }
  out.header = std::move(*header);
  out.item = std::move(*item);
  out.event = std::move(*event);
  EXPECT_EQ(out.item["type"], support::json::Value("event"));
  EXPECT_EQ(out.item["length"].as_u64(), out.payload.size());
  return out;
}

}  // namespace hesk::core::testing
