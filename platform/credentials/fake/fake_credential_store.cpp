/*
 * Keeps the entries, the scripted failures and the call log in one State behind a mutex, so a test
 * never sees one change without the other. The get, set and remove calls take the same steps:
 * check the input, ask scripted() for a failure, log the call, and only then use the entries. A
 * refused call is therefore logged as not succeeded and leaves the entries as they were.
 */
#include "platform/credentials/fake/fake_credential_store.h"

#include <utility>

namespace hesk::platform {
namespace {
constexpr std::string_view kFakePoisoned = "[credentials] fake credential store lock poisoned; recovering";
}  // namespace

// A standing failure wins and leaves the queue of single ones untouched. Otherwise the oldest
// queued text is taken: after fail_once(Get, "a") and fail_once(Get, "b"), two gets fail with a
// and then b, and the third goes through. The caller holds the lock, since the queue changes here.
std::optional<std::string> FakeCredentialStore::scripted(State& state, CredentialCall call) {
  if (auto always = state.always.find(call); always != state.always.end()) return always->second;
  auto& once = state.once[call];
  if (once.empty()) return std::nullopt;
  std::string text = std::move(once.front());
  once.erase(once.begin());
  return text;
}

support::Result<std::optional<std::string>> FakeCredentialStore::get(const std::string& name) {
  auto state = state_.lock_recover(kFakePoisoned);
  auto checked = check_credential_name(name);
  // Input that fails the checks does not use up a scripted failure; the script is asked only when
  // they pass.
  std::optional<std::string> failure = checked ? scripted(*state, CredentialCall::Get) : checked.error();
  state->calls.push_back({CredentialCall::Get, name, !failure});
  if (failure) return std::unexpected(*failure);
  auto entry = state->entries.find(name);
  // A missing entry is a success without a value and has been logged as one.
  if (entry == state->entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(entry->second);
}

support::Result<void> FakeCredentialStore::set(const std::string& name, const std::string& value) {
  auto state = state_.lock_recover(kFakePoisoned);
  auto checked = check_credential_name(name);
  if (checked) checked = check_credential_value(name, value);
  std::optional<std::string> failure = checked ? scripted(*state, CredentialCall::Set) : checked.error();
  state->calls.push_back({CredentialCall::Set, name, !failure});
  if (failure) return std::unexpected(*failure);
  state->entries[name] = value;
  return {};
}

support::Result<void> FakeCredentialStore::remove(const std::string& name) {
  auto state = state_.lock_recover(kFakePoisoned);
  auto checked = check_credential_name(name);
  std::optional<std::string> failure = checked ? scripted(*state, CredentialCall::Remove) : checked.error();
  state->calls.push_back({CredentialCall::Remove, name, !failure});
  if (failure) return std::unexpected(*failure);
  state->entries.erase(name);
  return {};
}

void FakeCredentialStore::fail_once(CredentialCall call, std::string text) {
  state_.lock_recover(kFakePoisoned)->once[call].push_back(std::move(text));
}

// A second text for the same call replaces the first, where fail_once queues it.
void FakeCredentialStore::fail_always(CredentialCall call, std::string text) {
  state_.lock_recover(kFakePoisoned)->always[call] = std::move(text);
}

// Entries and the call log stay.
void FakeCredentialStore::clear_failures() {
  auto state = state_.lock_recover(kFakePoisoned);
  state->once.clear();
  state->always.clear();
}

std::optional<std::string> FakeCredentialStore::stored(const std::string& name) const {
  auto state = state_.lock_recover(kFakePoisoned);
  auto entry = state->entries.find(name);
  if (entry == state->entries.end()) return std::nullopt;
  return entry->second;
}

std::map<std::string, std::string> FakeCredentialStore::contents() const {
  return state_.lock_recover(kFakePoisoned)->entries;
}

std::vector<RecordedCredentialCall> FakeCredentialStore::calls() const {
  return state_.lock_recover(kFakePoisoned)->calls;
}

}  // namespace hesk::platform
