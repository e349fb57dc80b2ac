#pragma once
// One crash or error report as the crash client sends it, and its JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json/value.h"
#include "support/time/clock.h"

namespace hesk::core {

enum class CrashLevel { Debug, Info, Warning, Error, Fatal };
// "debug", "info", "warning", "error", "fatal".
const char* crash_level_name(CrashLevel level);

struct StackFrame {
  std::optional<std::string> function = std::nullopt;
  std::optional<std::string> filename = std::nullopt;
  std::optional<std::uint32_t> lineno = std::nullopt;
  std::optional<std::uint32_t> colno = std::nullopt;
  std::optional<std::uint64_t> instruction_addr = std::nullopt;
};

struct CrashException {
  std::string type;
  std::optional<std::string> value = std::nullopt;  // the exception's message
  std::optional<std::string> module = std::nullopt;
  std::optional<std::string> mechanism = std::nullopt;  // how it was caught, e.g. "panic"
  bool handled = true;
  std::vector<StackFrame> frames = {};  // outermost caller first
};

struct Breadcrumb {
  support::WallTime timestamp{};
  std::string type = "default";
  std::optional<std::string> category = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  CrashLevel level = CrashLevel::Info;
  support::json::Value data = nullptr;  // null: none
};

struct CrashUser {
  std::string id;
};

struct CrashEvent {
  std::string event_id;           // 32 lower-case hex digits; the client fills an empty one
  support::WallTime timestamp{};  // the client fills the epoch with the time of capture
  CrashLevel level = CrashLevel::Error;
  std::optional<std::string> message = std::nullopt;
  std::vector<CrashException> exceptions;
  std::vector<Breadcrumb> breadcrumbs;  // oldest first
  std::map<std::string, std::string> tags;
  std::optional<CrashUser> user = std::nullopt;
  std::optional<std::string> release = std::nullopt;
  std::optional<std::string> environment = std::nullopt;
  // The reporting thread's stack, for events that carry no exception stack of their own.
  std::optional<std::vector<StackFrame>> thread_stack = std::nullopt;
  std::optional<std::string> thread_name = std::nullopt;
  support::json::Value contexts = nullptr;  // null or an object of named contexts
};

// The event payload of the collector's protocol, members in ascending key order.
support::json::Value crash_event_to_json(const CrashEvent& event);

// "2024-01-01T00:00:00.000Z".
std::string rfc3339_millis(support::WallTime time);

}  // namespace hesk::core
