/*
 * Turns a command's payload into typed arguments and hands them out by key. take_arguments walks
 * the spec, decodes each value by its declared type and stops at the first failure with a text
 * naming key and command. The result keeps one entry per spec argument in the same order, and the
 * getters rely on that shared index. Bad input gives an error; a getter that asks for something
 * the spec does not declare panics, as that is a mistake in the program.
 */
#include "desktop/commands/arguments.h"

#include <map>

#include <fmt/format.h>

namespace hesk::commands {
namespace {

using support::json::Value;
using Taken = Arguments::Taken;
// Read for its message only: a record's keyed form, when no record check is bound.
using KeyedRecord = std::map<std::string, Value>;

// The text of a failed decode is passed on bare; take_arguments adds the key and the command.
template <class T>
support::Result<Taken> decode_as(const Value& value) {
  auto decoded = support::json::decode<T>(value);
  if (!decoded) return std::unexpected(decoded.error().text());
  return Taken(std::move(*decoded));
}

// Only the form is checked; the value is kept as sent.
template <class T>
support::Result<void> check_as(const Value& value) {
  auto decoded = support::json::decode<T>(value);
  if (!decoded) return std::unexpected(decoded.error().text());
  return {};
}

// Takes `arg` from a value the payload holds; the error is the reader's message.
support::Result<Taken> take_present(const ArgSpec& arg, const Value& value, const RecordCheck* check) {
  switch (arg.type) {
    case ArgType::string: return decode_as<std::string>(value);
    case ArgType::optional_string:
      // A null counts as left out: the default Taken holds no string, so the getter answers
      // nullopt.
      if (value.is_null()) return Taken();
      return decode_as<std::string>(value);
    case ArgType::boolean: return decode_as<bool>(value);
    case ArgType::optional_boolean:
      if (value.is_null()) return Taken();
      return decode_as<bool>(value);
    case ArgType::number: return decode_as<double>(value);
    case ArgType::optional_signed:
      if (value.is_null()) return Taken();
      return decode_as<std::int64_t>(value);
    case ArgType::optional_unsigned:
      if (value.is_null()) return Taken();
      return decode_as<std::uint64_t>(value);
    case ArgType::unsigned_integer: return decode_as<std::uint64_t>(value);
    case ArgType::string_array: return decode_as<std::vector<std::string>>(value);
    case ArgType::record:
      // A bound check decides alone, in place of the form test below. Without one an object or an
      // array passes, and only other values, such as 5, go to the reader that words the error.
      if (check) {
        TRY((*check)(value));
      } else if (!value.is_object() && !value.is_array()) {
        TRY(check_as<KeyedRecord>(value));
      }
      return Taken(value);
    case ArgType::record_array:
      if (check) {
        TRY((*check)(value));
      } else if (!value.is_array()) {
        TRY(check_as<std::vector<Value>>(value));
      }
      return Taken(value);
  }
  // Reached only when the type lies outside the listed cases, since each of them returns.
  support::panic("unknown argument type");
}

// The key named when the arguments as a whole have the wrong form.
constexpr std::string_view kWholeArguments = "args";

// The pointer leads into `checks`, so it is good only while they live; null means no check is
// bound to the key.
const RecordCheck* check_for(const RecordChecks& checks, std::string_view key) {
  for (const auto& [k, check] : checks) {
    if (k == key) return &check;
  }
  return nullptr;
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// Keys the spec does not name are ignored. For a required string `id`, `{}` fails with a missing
// key, `{"id":5}` with the reader's message, and `{"id":"a"}` yields one entry holding "a".
support::Result<Arguments> take_arguments(const CommandSpec& spec, const platform::CommandPayload& payload,
                                          const RecordChecks& checks) {
  std::vector<Taken> values;
  values.reserve(spec.args.size());
  // Null for a bytes payload. The loop then refuses the first declared argument, so bytes get
  // through only to a command that takes none.
  const Value* json = std::get_if<Value>(&payload);
  for (const ArgSpec& arg : spec.args) {
    if (!json) {
      return std::unexpected(
          invalid_args_text(arg.key, spec.name,
                            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        spec.name, arg.key)));
    }
    const Value* value = json->find(arg.key);  // null for a non-object payload too
    if (!value) {
      if (arg.required()) {
        return std::unexpected(invalid_args_text(
            arg.key, spec.name, fmt::format("command {} missing required key {}", spec.name, arg.key)));
      }
      // The empty entry keeps `values` in step with `spec.args`; leaving it out would shift later
      // arguments onto the wrong key.
      values.emplace_back();
      continue;
    }
    auto taken = take_present(arg, *value, check_for(checks, arg.key));
    if (!taken) return std::unexpected(invalid_args_text(arg.key, spec.name, taken.error()));
    values.push_back(std::move(*taken));
  }
  // Arguments are always an object (or none at all); any other value is a caller's mistake, also
  // for a command whose keys are all optional or that takes none, which would otherwise run as if
  // it had been called without arguments.
  if (json && !json->is_null() && !json->is_object()) {
    if (auto form = check_as<KeyedRecord>(*json); !form) {
      return std::unexpected(invalid_args_text(kWholeArguments, spec.name, form.error()));
    }
  }
  // Only the address of the spec is handed over, so the spec must outlive the Arguments.
  return Arguments(&spec, std::move(values));
}

const Taken& Arguments::at(std::string_view key, ArgType type) const {
  // Without a spec there is nothing to search, and any key ends in the panic below.
  if (spec_) {
    for (std::size_t i = 0; i < spec_->args.size(); ++i) {
      if (spec_->args[i].key != key) continue;
      if (spec_->args[i].type != type) {
        support::panic(fmt::format("argument {} of {} is not of type {}", key, spec_->name, type_name(type)));
      }
      return values_[i];
    }
  }
  support::panic(fmt::format("the command takes no argument {}", key));
}

// Returns a reference into this object, so it must not be kept beyond it.
const std::string& Arguments::string(std::string_view key) const {
  return std::get<std::string>(at(key, ArgType::string));
}

std::optional<std::string> Arguments::optional_string(std::string_view key) const {
  const Taken& taken = at(key, ArgType::optional_string);
  // No string here means the argument was left out or null; a wrong type was already refused when
  // the arguments were taken.
  if (const auto* text = std::get_if<std::string>(&taken)) return *text;
  return std::nullopt;
}

bool Arguments::boolean(std::string_view key) const { return std::get<bool>(at(key, ArgType::boolean)); }

std::optional<bool> Arguments::optional_boolean(std::string_view key) const {
  const Taken& taken = at(key, ArgType::optional_boolean);
  if (const auto* flag = std::get_if<bool>(&taken)) return *flag;
  return std::nullopt;
}

double Arguments::number(std::string_view key) const { return std::get<double>(at(key, ArgType::number)); }

std::optional<std::int64_t> Arguments::optional_signed(std::string_view key) const {
  const Taken& taken = at(key, ArgType::optional_signed);
  if (const auto* n = std::get_if<std::int64_t>(&taken)) return *n;
  return std::nullopt;
}

std::optional<std::uint64_t> Arguments::optional_unsigned(std::string_view key) const {
  const Taken& taken = at(key, ArgType::optional_unsigned);
  if (const auto* n = std::get_if<std::uint64_t>(&taken)) return *n;
  return std::nullopt;
}

std::uint64_t Arguments::unsigned_integer(std::string_view key) const {
  return std::get<std::uint64_t>(at(key, ArgType::unsigned_integer));
}

const std::vector<std::string>& Arguments::strings(std::string_view key) const {
  return std::get<std::vector<std::string>>(at(key, ArgType::string_array));
}

const support::json::Value& Arguments::record(std::string_view key) const {
  // Does not go through at(), which panics on a type mismatch, because either record type is
  // accepted here.
  for (ArgType type : {ArgType::record, ArgType::record_array}) {
    if (!spec_) break;
    for (std::size_t i = 0; i < spec_->args.size(); ++i) {
      if (spec_->args[i].key == key && spec_->args[i].type == type) return std::get<Value>(values_[i]);
    }
  }
  support::panic(fmt::format("the command takes no record argument {}", key));
}

}  // namespace hesk::commands
