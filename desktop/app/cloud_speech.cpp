/*
 * Gathers what the cloud speech client needs at start-up: settings read from the environment, the
 * clock and the environment itself. Problems found on the way are logged and do not stop the
 * start, so the caller gets a filled structure in every case.
 */
#include "desktop/app/cloud_speech.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "support/base/text.h"
#include "support/http/error.h"
#include "support/log/log.h"

namespace hesk::app {

namespace {

constexpr std::string_view kCloudSpeechLog = "hesk_desktop";

// The installation's address, or, when it is refused, the refused address itself: the client
// then refuses it too, with the same sentence, so that no take goes anywhere the installation
// did not mean.
asr_cloud::DeepInfraSettings installation_settings(const support::Env& env) {
  auto settings = asr_cloud::deepinfra_settings(env);
  if (settings) {
    // Only an address other than the default is logged, and in redacted form, since a URL can
    // carry credentials.
    if (settings->endpoint != asr_cloud::kDefaultDeepInfraEndpoint) {
      support::log::info(kCloudSpeechLog, fmt::format("[stt] cloud speech service at {} ({})",
                                                      support::http::redact_url(settings->endpoint),
                                                      asr_cloud::kDeepInfraBaseUrlVariable));
    }
    if (settings->extra_ca_file) {
      std::error_code error;
      // The overload with an error code does not throw, so a failed lookup also ends in the
      // warning. The settings are still returned with the file name in them.
      if (!std::filesystem::is_regular_file(*settings->extra_ca_file, error)) {
        support::log::warn(kCloudSpeechLog,
                           fmt::format("[stt] {} names {}, which is not a readable file: the cloud speech service's "
                                       "certificate will not be trusted",
                                       asr_cloud::kDeepInfraCaFileVariable, *settings->extra_ca_file));
      }
    }
    return std::move(*settings);
  }
  support::log::error(kCloudSpeechLog, fmt::format("[stt] {} refused: {}; cloud dictation is unavailable",
                                                   asr_cloud::kDeepInfraBaseUrlVariable, settings.error()));
  asr_cloud::DeepInfraSettings refused;
  // An unset variable would give an empty address here, not the default one.
  refused.endpoint = std::string(support::trim(env.get(asr_cloud::kDeepInfraBaseUrlVariable).value_or("")));
  refused.extra_ca_file = std::nullopt;
  return refused;
}

}  // namespace

asr_cloud::CloudSpeechServices cloud_speech_services(std::shared_ptr<const support::Env> env,
                                                     std::shared_ptr<support::Clock> clock) {
  // This check only logs; the services are built either way.
  if (!asr_cloud::cloud_speech_key(*env)) {
    support::log::warn(kCloudSpeechLog, fmt::format("[stt] {} is not set: cloud dictation is unavailable",
                                                    asr_cloud::kDeepInfraKeyVariable));
  }
  asr_cloud::CloudSpeechServices services;
  // The environment has to be read before it is moved into the services below, because the
  // moved-from pointer is null.
  services.settings = installation_settings(*env);
  services.clock = std::move(clock);
  services.env = std::move(env);
  return services;
}

}  // namespace hesk::app
