#include "core/crash/crash_event.h"

#include <chrono>
#include <cstdio>

namespace hesk::core {

namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

std::string hex_address(std::uint64_t address) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

Value frames_to_json(const std::vector<StackFrame>& frames) {
  Array out;
  out.reserve(frames.size());
  for (const StackFrame& frame : frames) {
    Object item;
    if (frame.colno) item.insert_or_assign("colno", *frame.colno);
    if (frame.filename) item.insert_or_assign("filename", *frame.filename);
    if (frame.function) item.insert_or_assign("function", *frame.function);
    if (frame.instruction_addr) item.insert_or_assign("instruction_addr", hex_address(*frame.instruction_addr));
    if (frame.lineno) item.insert_or_assign("lineno", *frame.lineno);
    out.push_back(std::move(item));
  }
  return Object{{"frames", std::move(out)}};
}

Value exception_to_json(const CrashException& exception) {
  Object out;
  if (exception.mechanism) {
    out.insert_or_assign("mechanism", Object{{"handled", exception.handled}, {"type", *exception.mechanism}});
  }
  if (exception.module) out.insert_or_assign("module", *exception.module);
  if (!exception.frames.empty()) out.insert_or_assign("stacktrace", frames_to_json(exception.frames));
  out.insert_or_assign("type", exception.type);
  if (exception.value) out.insert_or_assign("value", *exception.value);
  return out;
}

Value breadcrumb_to_json(const Breadcrumb& crumb) {
  Object out;
  if (crumb.category) out.insert_or_assign("category", *crumb.category);
  if (!crumb.data.is_null()) out.insert_or_assign("data", crumb.data);
  out.insert_or_assign("level", crash_level_name(crumb.level));
  if (crumb.message) out.insert_or_assign("message", *crumb.message);
  out.insert_or_assign("timestamp", rfc3339_millis(crumb.timestamp));
  out.insert_or_assign("type", crumb.type);
  return out;
}

}  // namespace

const char* crash_level_name(CrashLevel level) {
  switch (level) {
    case CrashLevel::Debug: return "debug";
    case CrashLevel::Info: return "info";
    case CrashLevel::Warning: return "warning";
    case CrashLevel::Error: return "error";
    case CrashLevel::Fatal: return "fatal";
  }
  return "error";
}

std::string rfc3339_millis(support::WallTime time) {
  using namespace std::chrono;
  auto millis = floor<milliseconds>(time);
  auto day = floor<days>(millis);
  year_month_day date{day};
  hh_mm_ss<milliseconds> clock_time{millis - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock_time.hours().count()), static_cast<long>(clock_time.minutes().count()),
                static_cast<long>(clock_time.seconds().count()), static_cast<long>(clock_time.subseconds().count()));
  return text;
}

// Members are inserted in any order here and the envelope writes them sorted.
Value crash_event_to_json(const CrashEvent& event) {
  Object out;
  out.insert_or_assign("event_id", event.event_id);
  out.insert_or_assign("timestamp", rfc3339_millis(event.timestamp));
  out.insert_or_assign("level", crash_level_name(event.level));
  out.insert_or_assign("platform", "native");
  if (event.message) out.insert_or_assign("message", Object{{"formatted", *event.message}});
  if (!event.exceptions.empty()) {
    Array values;
    for (const CrashException& exception : event.exceptions) values.push_back(exception_to_json(exception));
    out.insert_or_assign("exception", Object{{"values", std::move(values)}});
  }
  if (!event.breadcrumbs.empty()) {
    Array values;
    for (const Breadcrumb& crumb : event.breadcrumbs) values.push_back(breadcrumb_to_json(crumb));
    out.insert_or_assign("breadcrumbs", Object{{"values", std::move(values)}});
  }
  if (!event.tags.empty()) {
    Object tags;
    for (const auto& [key, value] : event.tags) tags.insert_or_assign(key, value);
    out.insert_or_assign("tags", std::move(tags));
  }
  if (event.user) out.insert_or_assign("user", Object{{"id", event.user->id}});
  if (event.release) out.insert_or_assign("release", *event.release);
  if (event.environment) out.insert_or_assign("environment", *event.environment);
  if (event.thread_stack) {
    Object thread{{"current", true}, {"stacktrace", frames_to_json(*event.thread_stack)}};
    if (event.thread_name) thread.insert_or_assign("name", *event.thread_name);
    out.insert_or_assign("threads", Object{{"values", Array{std::move(thread)}}});
  }
  if (event.contexts.is_object() && !event.contexts.empty()) out.insert_or_assign("contexts", event.contexts);
  return out;
}

}  // namespace hesk::core
