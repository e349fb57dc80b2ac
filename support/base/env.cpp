/*
 * Answers environment lookups from three layers: an Env object's own overlay first, then, for a
 * process Env, the real environment, with the .env values filling its gaps. The .env values are
 * one table shared by the whole process behind a mutex, while each overlay belongs to its Env and
 * is read without a lock. A single lookup and the full listing apply the same precedence, so a
 * change to one has to be made in the other. Values that are not UTF-8 are kept apart from unset
 * ones.
 */
#include "support/base/env.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "support/base/text.h"

extern char** environ;

namespace support {

namespace {

bool is_valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> read_process_var(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  // A name with '=' or NUL cannot name a variable; getenv would read the wrong one.
  if (!is_valid_name(key)) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// The .env files' values (set_env_file_value); written at start-up, read by every thread.
struct EnvFileValues {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

EnvFileValues& env_file_values() {
  // Never destroyed: a thread may read the environment while the process ends.
  static auto* values = new EnvFileValues();
  return *values;
}

// Returns a copy made under the lock, since another thread may replace or clear the entry
// afterwards.
std::optional<std::string> env_file_value(std::string_view name) {
  EnvFileValues& files = env_file_values();
  std::lock_guard lock(files.mutex);
  auto it = files.values.find(name);
  if (it == files.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Env Env::process() { return Env(true); }
Env Env::hermetic() { return Env(false); }

Env& Env::set(std::string name, std::string value) {
  overlay_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

// Stores an empty entry rather than erasing the name, so that the variable also hides a value from
// the process or a .env file.
Env& Env::unset(std::string name) {
  overlay_.insert_or_assign(std::move(name), std::nullopt);
  return *this;
}

EnvLookup Env::lookup(std::string_view name) const {
  std::optional<std::string> raw;
  if (auto it = overlay_.find(name); it != overlay_.end()) {
    // An entry made by unset() leaves this empty, and the layers below are not asked.
    raw = it->second;
  } else if (process_) {
    raw = read_process_var(name);
    // A .env file fills in what the real environment leaves unset or holds as bytes that are not
    // text, as loading it into the environment would have.
    if (!raw || !is_valid_utf8(*raw)) {
      // Without a .env value, bytes that are not text stay and are reported as NotUnicode below.
      if (auto from_file = env_file_value(name)) raw = std::move(from_file);
    }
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

// Empty both when the variable is unset or not text and when its text is no known switch word.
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
      // Skips entries with no "=" or with an empty name. The split is at the first "=", so "A=b=c"
      // gives A the value "b=c".
      if (eq == std::string_view::npos || eq == 0) continue;
      all.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    EnvFileValues& files = env_file_values();
    std::lock_guard lock(files.mutex);
    for (const auto& [name, value] : files.values) {
      auto it = all.find(name);
      if (it == all.end()) {
        all.emplace(name, value);
      } else if (!is_valid_utf8(it->second)) {
        // The .env value replaces bytes that are not text, as in lookup().
        it->second = value;
      }
    }
  }
  // Applied last so that the overlay wins; an empty entry removes the name from the listing.
  for (const auto& [name, value] : overlay_) {
    if (value) {
      all.insert_or_assign(name, *value);
    } else {
      all.erase(name);
    }
  }
  return all;
}

// Surrounding space and ASCII case do not matter: " Yes " is true, while "2" is neither and gives
// no value.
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

Result<void> set_env_file_value(std::string_view name, std::string_view value) {
  if (!is_valid_name(name)) {
    // The name is quoted for the message because it may be empty or hold a NUL; further down it
    // has passed the check and is printed as it is.
    return std::unexpected(fmt::format("cannot set environment variable {}: not a valid name", debug_quote(name)));
  }
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("cannot set environment variable {}: the value holds a NUL byte", name));
  }
  EnvFileValues& files = env_file_values();
  std::lock_guard lock(files.mutex);
  // A later value for the same name replaces the earlier one.
  files.values.insert_or_assign(std::string(name), std::string(value));
  return {};
}

// Empties only the shared .env table; the real environment and the overlays keep their values.
void clear_env_file_values() {
  EnvFileValues& files = env_file_values();
  std::lock_guard lock(files.mutex);
  files.values.clear();
}

}  // namespace support
