#pragma once
// Every read of an environment variable goes through an Env object, so tests can set and unset
// variables on their own Env without touching the real process environment.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"

namespace support {

// What one variable holds.
struct EnvLookup {
  enum class State { Unset, NotUnicode, Value };
  State state = State::Unset;
  std::string bytes;  // the raw value for NotUnicode and Value

  bool is_set() const { return state != State::Unset; }
};

// An Env is a plain value: copies are independent and it is not synchronised, so set it up
// before handing it to other threads.
class Env {
 public:
  // The real process environment underneath (read-only), with nothing overlaid yet.
  static Env process();
  // Nothing underneath: only what is set on the object. Tests start here so the machine's own
  // variables cannot leak in.
  static Env hermetic();

  // Overlay only; the process environment is never written.
  Env& set(std::string name, std::string value);
  Env& unset(std::string name);

  EnvLookup lookup(std::string_view name) const;
  // The value when the variable is set and valid UTF-8; none when unset or not valid Unicode.
  std::optional<std::string> get(std::string_view name) const;
  // The raw bytes when set, valid UTF-8 or not (for paths).
  std::optional<std::string> get_bytes(std::string_view name) const;
  // The variable read as a boolean switch (parse_bool_switch); none when unset or unrecognised.
  std::optional<bool> get_bool(std::string_view name) const;

  // Every set variable (the process's, then the overlay's changes), e.g. for a child's environment.
  std::map<std::string, std::string> vars() const;

 private:
  explicit Env(bool process) : process_(process) {}

  bool process_;
  std::map<std::string, std::optional<std::string>, std::less<>> overlay_;  // none: unset
};

// Boolean switches: 1/true/yes/on and 0/false/no/off, any case, after trimming white space;
// anything else is none.
std::optional<bool> parse_bool_switch(std::string_view text);

// Values from the program's .env files. The C environment cannot be written safely once a thread
// runs, and a shared library of the desktop program starts one before main, so the loaded values
// are kept here instead: every Env::process() read sees them beneath the real environment (whose
// valid values always win), and vars() hands them on to child processes. Names with '=' or NUL
// and values with NUL are refused, as the C environment would refuse them. Thread-safe.
Result<void> set_env_file_value(std::string_view name, std::string_view value);
// For tests: forgets every value set above.
void clear_env_file_values();

}  // namespace support
