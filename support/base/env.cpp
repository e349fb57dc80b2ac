#include "support/base/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "support/base/text.h"

extern char** environ;

namespace support {

namespace {

std::optional<std::string> read_process_var(std::string_view name) {
  std::string key(name);
  // A name with '=' or NUL cannot name a variable; getenv would read the wrong one.
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// The thread count from /proc; none when it cannot be read.
std::optional<long> process_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::strtol(line.c_str() + 8, nullptr, 10);
    }
  }
  return std::nullopt;
}

}  // namespace

Env Env::process() { return Env(true); }
Env Env::hermetic() { return Env(false); }

Env& Env::set(std::string name, std::string value) {
  overlay_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Env& Env::unset(std::string name) {
  overlay_.insert_or_assign(std::move(name), std::nullopt);
  return *this;
}

EnvLookup Env::lookup(std::string_view name) const {
  std::optional<std::string> raw;
  if (auto it = overlay_.find(name); it != overlay_.end()) {
    raw = it->second;
  } else if (process_) {
    raw = read_process_var(name);
  }
  if (!raw) return {};
  auto state = is_valid_utf8(*raw) ? EnvLookup::State::Value : EnvLookup::State::NotUnicode;
  return {state, std::move(*raw)};
}

std::optional<std::string> Env::get(std::string_view name) const {
  EnvLookup found = lookup(name);
  if (found.state != EnvLookup::State::Value) return std::nullopt;
  return std::move(found.bytes);
}

std::optional<std::string> Env::get_bytes(std::string_view name) const {
  EnvLookup found = lookup(name);
  if (!found.is_set()) return std::nullopt;
  return std::move(found.bytes);
}

std::optional<bool> Env::get_bool(std::string_view name) const {
  auto value = get(name);
  if (!value) return std::nullopt;
  return parse_bool_switch(*value);
}

std::map<std::string, std::string> Env::vars() const {
  std::map<std::string, std::string> all;
  if (process_ && environ) {
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      all.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : overlay_) {
    if (value) {
      all.insert_or_assign(name, *value);
    } else {
      all.erase(name);
    }
  }
  return all;
}

std::optional<bool> parse_bool_switch(std::string_view text) {
  std::string_view word = trim(text);
  for (std::string_view yes : {"1", "true", "yes", "on"}) {
    if (eq_ignore_ascii_case(word, yes)) return true;
  }
  for (std::string_view no : {"0", "false", "no", "off"}) {
    if (eq_ignore_ascii_case(word, no)) return false;
  }
  return std::nullopt;
}

Result<void> set_process_var_before_threads(std::string_view name, std::string_view value, bool overwrite) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("cannot set environment variable {}: not a valid name", debug_quote(name)));
  }
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("cannot set environment variable {}: the value holds a NUL byte", name));
  }
  auto threads = process_thread_count();
  if (!threads || *threads != 1) {
    return std::unexpected(
        fmt::format("cannot set environment variable {}: the environment may only be changed before any "
                    "thread starts",
                    name));
  }
  std::string key(name), text(value);
  if (setenv(key.c_str(), text.c_str(), overwrite ? 1 : 0) != 0) {
    return std::unexpected(fmt::format("cannot set environment variable {}: {}", name, std::strerror(errno)));
  }
  return {};
}

}  // namespace support
