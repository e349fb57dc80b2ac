#pragma once
// The closed list of UI commands the pages may call: each name in the order names are matched,
// how its body runs and the JSON arguments it takes, in the order they are taken.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hesk::commands {

enum class CommandKind {
  sync,              // the body runs on the calling thread and answers before dispatch returns
  sync_starts_task,  // as sync; the body answers at once and leaves its work to a task it starts
  async,             // the whole call moves to a task, which takes the arguments and answers
};

// The JSON forms an argument may take; missing keys and null follow the rules in arguments.h.
enum class ArgType {
  string,
  optional_string,
  boolean,
  optional_boolean,
  number,             // any JSON number, as a 64-bit float
  optional_signed,    // an integer within i64
  optional_unsigned,  // an integer within u64
  unsigned_integer,   // required; an integer within u64
  string_array,
  record,        // the JSON form of a named record (object, or its positional array form)
  record_array,  // an array of such records
};

struct ArgSpec {
  std::string_view key;  // camelCase, exactly as the pages send it
  ArgType type;
  std::string_view record = {};  // the record's name, for record and record_array

  bool required() const;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgSpec> args;
};

// Every command, in matching order.
std::span<const CommandSpec> command_table();

// The position of the command called exactly `name` (same bytes, no folding or trimming).
std::optional<std::size_t> find_command(std::string_view name);

std::string_view kind_name(CommandKind kind);  // "sync", "sync, starts a task", "async"
std::string_view type_name(ArgType type);      // "optional string", "array of strings", ...

}  // namespace hesk::commands
