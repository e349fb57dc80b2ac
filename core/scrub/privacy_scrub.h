#pragma once
// Removes who the user is from diagnostic text: the home folder becomes "~" and a path
// component equal to the account name becomes "~". Both are looked up afresh on every call.

#include <string>

#include "core/paths/folder_provider.h"
#include "support/base/env.h"
#include "support/json/value.h"

namespace hesk::core {

// Where the scrub learns the home folder (folders.profile()) and the account name ($USER).
struct ScrubSources {
  const FolderProvider& folders;
  const support::Env& env;
};

// Rewrites `text` in place. The home folder is matched as the system gives it and with its
// slashes written as backslashes; the account as "/name/" or "\name\" (not for "root").
void scrub_text(std::string& text, const ScrubSources& sources);

// Scrubs every string inside `value`; object keys, numbers, booleans and null stay.
void scrub_value(support::json::Value& value, const ScrubSources& sources);

}  // namespace hesk::core
