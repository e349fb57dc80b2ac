#pragma once

namespace transcribe {

// The engine's behaviour switches: environment variables whose names begin with TRANSCRIBE_.
// Unset or empty always means "off".
//
// Reads go through one process-wide lookup (getenv by default) so tests can give each case its
// own environment without touching the real one.

// True when the variable is set, not empty and does not start with '0' ("false" is on).
bool transcribe_env_flag(const char* name);

// The value, or null when the variable is unset or empty. Valid until the environment changes.
const char* transcribe_getenv_nonempty(const char* name);

// Applies TRANSCRIBE_NO_FLASH (both off), then TRANSCRIBE_FORCE_FLASH (both on, so it wins) to a
// family's two flash-attention switches.
void transcribe_apply_flash_env(bool* a, bool* b);

namespace detail {

// Answers the raw value of a variable, or null when unset.
using EnvLookup = const char* (*)(const char* name);

// Replaces the lookup (null restores getenv) and answers the previous one.
EnvLookup set_env_lookup(EnvLookup lookup) noexcept;

}  // namespace detail

}  // namespace transcribe
