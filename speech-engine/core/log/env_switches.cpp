/*
 * Reads switches from the environment through one replaceable function pointer. The flash switches
 * build on the flag test and the flag test on the non-empty read, so a replaced lookup reaches all
 * three.
 */
#include "speech-engine/core/log/env_switches.h"

#include <atomic>
#include <cstdlib>

namespace transcribe {

namespace {

const char* getenv_lookup(const char* name) { return std::getenv(name); }

std::atomic<transcribe::detail::EnvLookup>& env_lookup() {
  static std::atomic<transcribe::detail::EnvLookup> lookup{&getenv_lookup};
  return lookup;
}

}  // namespace

namespace detail {

EnvLookup set_env_lookup(EnvLookup lookup) noexcept {
  // The exchange swaps the pointer and answers the old one in a single atomic step. Null is turned
  // into getenv_lookup because readers call the stored pointer without checking it.
  return env_lookup().exchange(lookup == nullptr ? &getenv_lookup : lookup);
}

}  // namespace detail

const char* transcribe_getenv_nonempty(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  const char* value = env_lookup().load()(name);
  return value == nullptr || value[0] == '\0' ? nullptr : value;
}

bool transcribe_env_flag(const char* name) {
  const char* value = transcribe_getenv_nonempty(name);
  return value != nullptr && value[0] != '0';
}

void transcribe_apply_flash_env(bool* a, bool* b) {
  if (transcribe_env_flag("TRANSCRIBE_NO_FLASH")) {
    if (a != nullptr) *a = false;
    if (b != nullptr) *b = false;
  }
  if (transcribe_env_flag("TRANSCRIBE_FORCE_FLASH")) {
    if (a != nullptr) *a = true;
    if (b != nullptr) *b = true;
  }
}

}  // namespace transcribe
