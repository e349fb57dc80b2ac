#pragma once
// The credential store over the Secret Service D-Bus API (a desktop keyring such as the one
// GNOME or KDE runs). Entries carry this program's schema with one attribute holding the knob
// name, live in the default collection, and are labelled with the program and the knob.
//
// No call ever prompts: a locked or missing default collection fails with a sentence instead of
// asking for a password (the caller may be a background thread); the user unlocks it in the
// desktop's own tool. Every call ends by a deadline on the clock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/credentials/credential_store.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::platform::secret {

inline constexpr const char* kSchemaName = "org.tolvane.MeetingCredential";
inline constexpr const char* kNameAttribute = "knob";
inline constexpr const char* kLockedText = "the credential store is locked";

class SecretServiceStore final : public CredentialStore {
 public:
  // How long one call (or the connection) may take before it is given up.
  static constexpr std::chrono::seconds kCallDeadline{10};

  // Connects to the Secret Service on the session bus `env` names (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus) and opens a session with it. Fails with the reason when there is no bus
  // or no Secret Service on it.
  static support::Result<std::shared_ptr<SecretServiceStore>> connect(const support::Env& env,
                                                                      std::shared_ptr<support::Clock> clock);

  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  support::Result<std::optional<std::string>> get(const std::string& name) override;
  support::Result<void> set(const std::string& name, const std::string& value) override;
  support::Result<void> remove(const std::string& name) override;

  struct Handles;

 private:
  SecretServiceStore(std::unique_ptr<Handles> handles, std::shared_ptr<support::Clock> clock);

  // One call at a time over the service's session.
  support::Mutex<std::unique_ptr<Handles>> handles_;
  std::shared_ptr<support::Clock> clock_;
};

}  // namespace hesk::platform::secret
