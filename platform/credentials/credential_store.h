#pragma once
// The user's credential store: secrets kept by the operating system for this user, by name.
// Names are settings knob names, used exactly (case counts). Values are UTF-8 text, kept byte for
// byte. A value never appears in an error text or a log line; only names do.

#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"

namespace hesk::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The value stored under `name`, or none when there is no entry.
  virtual support::Result<std::optional<std::string>> get(const std::string& name) = 0;
  // Stores `value` under `name`, replacing an earlier value.
  virtual support::Result<void> set(const std::string& name, const std::string& value) = 0;
  // Removes the entry; removing a name without one succeeds.
  virtual support::Result<void> remove(const std::string& name) = 0;
};

// The checks every store makes before it goes to its storage: a name is non-empty UTF-8 without
// NUL; a value is UTF-8 (it is never stored mangled). The errors name the name, never the value.
support::Result<void> check_credential_name(std::string_view name);
support::Result<void> check_credential_value(std::string_view name, std::string_view value);

}  // namespace hesk::platform
