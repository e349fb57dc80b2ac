#pragma once

// The shapes of a dispatcher answer the command tests compare with, spelled once.

#include <chrono>
#include <string>
#include <utility>

#include "platform/shell/command.h"
#include "support/json/value.h"

namespace hesk::commands {

inline platform::CommandAnswer rejection(std::string text) {
  return platform::CommandAnswer{true, support::json::Value(std::move(text))};
}

inline platform::CommandAnswer reply(support::json::Value value = support::json::Value()) {
  return platform::CommandAnswer{false, std::move(value)};
}

inline const platform::CommandAnswer kNull = reply();

// A real-time bound on waiting for a task's answer: a guard against a hang, never a delay.
inline constexpr auto kAnswerGuard = std::chrono::seconds(20);

}  // namespace hesk::commands
