#pragma once
// Which provider, endpoint, model and key a meeting language-model call uses, resolved afresh on
// every call from the meeting knobs, the environment and the installation's deployment key.
//
// No key is built into the program. A deployment supplies its own through the installation
// setting TOLVANE_DEPLOYMENT_DEEPSEEK_API_KEY (environment or the install's .env); calls on that
// key are the ones whose usage the meeting telemetry records. The provider's address is the
// installation setting TOLVANE_DEEPSEEK_BASE_URL, outside the meeting knobs so that no page can
// point the key at another server; it must be https unless it is this machine.

#include <initializer_list>
#include <string>
#include <string_view>

#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kDeploymentKeyVariable = "TOLVANE_DEPLOYMENT_DEEPSEEK_API_KEY";
inline constexpr std::string_view kProviderBaseUrlVariable = "TOLVANE_DEEPSEEK_BASE_URL";
inline constexpr std::string_view kDefaultProviderBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultMeetingModel = "deepseek-v4-pro";
// Kept ending in "_API_KEY": the meeting job tells a missing-key failure by it.
inline constexpr std::string_view kNoMeetingKeyError =
    "meeting AI unavailable — no DeepSeek key is configured (set TOLVANE_MEETING_AI_API_KEY in Settings or "
    "DEEPSEEK_API_KEY in the environment)";

// One resolved configuration, handed by value to one call.
struct MeetingLlmConfig {
  std::string provider;
  std::string endpoint_url;  // the base address followed by "/chat/completions"
  std::string auth_header;   // "Authorization"
  std::string auth_value;    // "Bearer " and the key: never logged or shown
  std::string model;
  bool deployment_credential = false;  // the key is the deployment key

  bool operator==(const MeetingLlmConfig&) const = default;
};

// Always "deepseek".
std::string meeting_llm_provider();

// TOLVANE_MEETING_CLEANUP_MODEL, else "deepseek-v4-pro".
std::string meeting_llm_model(std::string_view provider);

// The key is the deployment key from `env` when it is not blank, else the first of `key_settings`
// set (meeting knobs, trimmed, blank counting as unset), else DEEPSEEK_API_KEY. Errors: the
// no-key text, or the base address's refusal when it is plain http to another machine.
support::Result<MeetingLlmConfig> meeting_llm_provider_config(const support::Env& env, std::string_view provider,
                                                              std::string_view model,
                                                              std::initializer_list<std::string_view> key_settings);

// Minutes, digests and both chats: TOLVANE_MEETING_AI_MODEL over meeting_llm_model, and the keys
// TOLVANE_MEETING_AI_API_KEY then TOLVANE_MEETING_CLEANUP_API_KEY.
support::Result<MeetingLlmConfig> meeting_ai_provider_config(const support::Env& env);

// Transcript clean-up and transliteration: meeting_llm_model and TOLVANE_MEETING_CLEANUP_API_KEY only.
support::Result<MeetingLlmConfig> resolve_cleanup_provider(const support::Env& env);

}  // namespace hesk::meeting
