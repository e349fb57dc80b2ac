#include "desktop/app/cloud_speech.h"

#include <fmt/format.h>

#include "support/log/log.h"

namespace hesk::app {

asr_cloud::CloudSpeechServices cloud_speech_services(std::shared_ptr<const support::Env> env,
                                                     std::shared_ptr<support::Clock> clock) {
  if (!asr_cloud::cloud_speech_key(*env)) {
    support::log::warn("hesk_desktop", fmt::format("[stt] {} is not set: cloud dictation is unavailable",
                                                   asr_cloud::kDeepInfraKeyVariable));
  }
  asr_cloud::CloudSpeechServices services;
  services.clock = std::move(clock);
  services.env = std::move(env);
  services.settings = asr_cloud::DeepInfraSettings{};
  return services;
}

}  // namespace hesk::app
