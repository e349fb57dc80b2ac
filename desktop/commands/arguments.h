#pragma once
// Taking a command's JSON arguments from the page's payload, in the command's parameter order.
//
//   key absent   -> required: "command {name} missing required key {key}"; optional: no value
//   null         -> required: the reader's type message; optional: no value
//   wrong type   -> the reader's message ("invalid type: null, expected a string", ...)
//   byte payload -> "command {name} expected a value for key {key} but the IPC call used a bytes payload"
//
// The first failing argument rejects the call with "invalid args `{key}` for command `{name}`: {cause}".
// Members no argument asks for are ignored; a payload that is not an object has no members.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/commands/command_table.h"
#include "platform/shell/command.h"
#include "support/base/panic.h"
#include "support/base/result.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::commands {

// Checks the JSON form of one record argument; the error is the reader's message.
using RecordCheck = std::function<support::Result<void>(const support::json::Value&)>;

// The check of record type T (or of std::vector<T> for a record_array), for a body's binding.
template <class T>
RecordCheck record_check() {
  return [](const support::json::Value& value) -> support::Result<void> {
    auto decoded = support::json::decode<T>(value);
    if (!decoded) return std::unexpected(decoded.error().text());
    return {};
  };
}

// Record checks by argument key. A record argument without one only has to be an object or an
// array (a record's two JSON forms), and an array of records an array.
using RecordChecks = std::vector<std::pair<std::string_view, RecordCheck>>;

class Arguments {
 public:
  using Taken = std::variant<std::monostate, std::string, bool, double, std::int64_t, std::uint64_t,
                             std::vector<std::string>, support::json::Value>;

  Arguments() = default;
  Arguments(const CommandSpec* spec, std::vector<Taken> values) : spec_(spec), values_(std::move(values)) {}

  // Each accessor names the argument by its key and must match its declared type; asking for a
  // key the command does not take, or as another type, is a programming error (panics).
  const std::string& string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<std::int64_t> optional_signed(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  const std::vector<std::string>& strings(std::string_view key) const;
  // A record or array of records as the page sent it.
  const support::json::Value& record(std::string_view key) const;

  // The record argument decoded as T; the binding's record_check<T> has passed it already.
  template <class T>
  T decoded(std::string_view key) const {
    auto value = support::json::decode<T>(record(key));
    if (!value) support::panic("argument " + std::string(key) + " does not decode: " + value.error().text());
    return std::move(*value);
  }

 private:
  const Taken& at(std::string_view key, ArgType type) const;

  const CommandSpec* spec_ = nullptr;
  std::vector<Taken> values_;
};

// Takes every argument of `spec` from `payload`; the error is the whole rejection sentence.
support::Result<Arguments> take_arguments(const CommandSpec& spec, const platform::CommandPayload& payload,
                                          const RecordChecks& checks = {});

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);

}  // namespace hesk::commands
