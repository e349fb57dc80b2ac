/*
 * Turns the meeting knobs and the environment into one complete call configuration. Both public
 * resolvers end in the same key and address lookup and differ only in the model knob they read
 * first and the key settings they pass. The key is looked up before the address, so with both
 * wrong the caller sees the missing-key text.
 */
#include "desktop/meeting/intelligence/llm_config.h"

#include <optional>

#include "desktop/backend_client/secure_origin.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

std::optional<std::string> non_blank_env(const support::Env& env, std::string_view name) {
  std::optional<std::string> value = env.get(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = support::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` points into the local `value`, so a copy has to leave the function.
  return std::string(trimmed);
}

support::Result<std::string> chat_completions_url(const support::Env& env) {
  std::string base = non_blank_env(env, kProviderBaseUrlVariable).value_or(std::string(kDefaultProviderBaseUrl));
  while (base.ends_with('/')) base.pop_back();
  TRY(backend_client::require_secure_origin(base, "meeting AI provider"));
  return base + "/chat/completions";
}

}  // namespace

std::string meeting_llm_provider() { return "deepseek"; }

std::string meeting_llm_model(std::string_view /*provider*/) {
  return meeting_setting_string("TOLVANE_MEETING_CLEANUP_MODEL").value_or(std::string(kDefaultMeetingModel));
}

support::Result<MeetingLlmConfig> meeting_llm_provider_config(const support::Env& env, std::string_view provider,
                                                              std::string_view model,
                                                              std::initializer_list<std::string_view> key_settings) {
  std::optional<std::string> key = non_blank_env(env, kDeploymentKeyVariable);
  // Taken before the fallbacks below fill `key`; later, a key from a knob would pass for the
  // deployment's.
  const bool deployment = key.has_value();
  // `!key` ends the walk at the first setting found, so the order of the list is its priority.
  for (auto name = key_settings.begin(); !key && name != key_settings.end(); ++name) {
    key = meeting_setting_string(*name);
  }
  if (!key) key = meeting_setting_string("DEEPSEEK_API_KEY");
  if (!key) return std::unexpected(std::string(kNoMeetingKeyError));
  TRY_ASSIGN(std::string endpoint, chat_completions_url(env));
  return MeetingLlmConfig{std::string(provider), std::move(endpoint), "Authorization",
                          "Bearer " + *key,      std::string(model),  deployment};
}

support::Result<MeetingLlmConfig> meeting_ai_provider_config(const support::Env& env) {
  const std::string provider = meeting_llm_provider();
  // The argument of value_or is evaluated first, so the fallback model is looked up even when this
  // knob is set.
  std::string model = meeting_setting_string("TOLVANE_MEETING_AI_MODEL").value_or(meeting_llm_model(provider));
  return meeting_llm_provider_config(env, provider, model,
                                     {"TOLVANE_MEETING_AI_API_KEY", "TOLVANE_MEETING_CLEANUP_API_KEY"});
}

support::Result<MeetingLlmConfig> resolve_cleanup_provider(const support::Env& env) {
  const std::string provider = meeting_llm_provider();
  return meeting_llm_provider_config(env, provider, meeting_llm_model(provider), {"TOLVANE_MEETING_CLEANUP_API_KEY"});
}

}  // namespace hesk::meeting
