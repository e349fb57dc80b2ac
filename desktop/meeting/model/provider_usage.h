#pragma once
// One usage row per language-model call made for a meeting on the product-managed credential.
// The caller opens a recorder just before the request (before any retry) and either finishes it
// once after a usable reply, or lets it go on every other path, which records the call as an
// "error". A recorder is active only for the managed "deepseek-v4-pro" of provider "deepseek"
// and a meeting folder holding a readable telemetry file; an inactive one records nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/time/clock.h"

namespace hesk::meeting {

// The token counts the caller read from the provider's usage report, copied into the row.
struct ProviderUsageCounts {
  std::int32_t prompt_tokens = 0;
  std::int32_t cache_hit_tokens = 0;
  std::int32_t cache_miss_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::optional<std::int32_t> reasoning_tokens;

  bool operator==(const ProviderUsageCounts&) const = default;
};

class ProviderUsageRecorder {
 public:
  ProviderUsageRecorder(ProviderUsageRecorder&& other) noexcept;
  ProviderUsageRecorder& operator=(ProviderUsageRecorder&& other) noexcept;
  ProviderUsageRecorder(const ProviderUsageRecorder&) = delete;
  ProviderUsageRecorder& operator=(const ProviderUsageRecorder&) = delete;
  // An active recorder that was not finished appends its "error" row here (counts 0, no
  // reasoning count). Never throws: a failure is logged and the row is lost.
  ~ProviderUsageRecorder() noexcept;

  bool active() const { return target_folder_.has_value() && client_session_id_.has_value(); }
  // Empty for an inactive recorder.
  const std::string& idempotency_key() const { return idempotency_key_; }

 private:
  friend ProviderUsageRecorder begin_provider_usage(std::optional<std::filesystem::path> meeting_folder,
                                                    std::string_view feature_stage, std::string_view provider,
                                                    std::string_view model, bool uses_managed_credential,
                                                    std::shared_ptr<support::Clock> clock);
  friend void finish_provider_usage(ProviderUsageRecorder recorder, const ProviderUsageCounts& counts);
  ProviderUsageRecorder(std::string_view feature_stage, std::string_view provider, std::string_view model,
                        std::shared_ptr<support::Clock> clock);

  // Adds the row to the file under the telemetry lock, once: a row whose key is already there,
  // or a file that no longer loads, adds nothing.
  void append(std::string_view result_status, const ProviderUsageCounts& counts);

  std::string idempotency_key_;
  std::string feature_stage_;
  std::string provider_;
  std::string model_;
  std::optional<std::filesystem::path> target_folder_;
  std::optional<std::string> client_session_id_;
  std::shared_ptr<support::Clock> clock_;
  support::SteadyTime started_{};
  bool finished_ = false;
};

// Opens a recorder: active when the call uses the managed credential, the provider is exactly
// "deepseek", the model exactly "deepseek-v4-pro", and `meeting_folder` holds a regular
// "meeting.telemetry.json" that loads. Its key is "meeting:{meeting id}:{stage}:{fresh uuid}".
// The clock gives the latency (steady time) and the row's time (wall time). Never fails.
ProviderUsageRecorder begin_provider_usage(std::optional<std::filesystem::path> meeting_folder,
                                           std::string_view feature_stage, std::string_view provider,
                                           std::string_view model, bool uses_managed_credential,
                                           std::shared_ptr<support::Clock> clock);

// Appends the "success" row with the caller's counts; the recorder then records nothing more.
void finish_provider_usage(ProviderUsageRecorder recorder, const ProviderUsageCounts& counts);

}  // namespace hesk::meeting
