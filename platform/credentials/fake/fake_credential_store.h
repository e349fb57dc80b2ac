#pragma once
// An in-memory credential store for tests. Thread-safe; each call can be told to fail once or
// always with a given text; every call is recorded by kind and name (never its value), so a test
// can show which knobs reached the store and that a refused write left nothing behind.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentials/credential_store.h"
#include "support/sync/mutex.h"

namespace hesk::platform {

enum class CredentialCall { Get, Set, Remove };

struct RecordedCredentialCall {
  CredentialCall call;
  std::string name;
  bool succeeded;
  bool operator==(const RecordedCredentialCall&) const = default;
};

class FakeCredentialStore final : public CredentialStore {
 public:
  support::Result<std::optional<std::string>> get(const std::string& name) override;
  support::Result<void> set(const std::string& name, const std::string& value) override;
  support::Result<void> remove(const std::string& name) override;

  // The next call of `call` fails with `text` (after any earlier scripted ones).
  void fail_once(CredentialCall call, std::string text);
  // Every call of `call` fails with `text` until clear_failures().
  void fail_always(CredentialCall call, std::string text);
  void clear_failures();

  // What the store holds, for assertions (not recorded as a call).
  std::optional<std::string> stored(const std::string& name) const;
  std::map<std::string, std::string> contents() const;
  std::vector<RecordedCredentialCall> calls() const;

 private:
  struct State {
    std::map<std::string, std::string> entries;
    std::map<CredentialCall, std::vector<std::string>> once;
    std::map<CredentialCall, std::string> always;
    std::vector<RecordedCredentialCall> calls;
  };
  // A scripted failure for `call`, taken from the script.
  static std::optional<std::string> scripted(State& state, CredentialCall call);

  mutable support::Mutex<State> state_;
};

}  // namespace hesk::platform
