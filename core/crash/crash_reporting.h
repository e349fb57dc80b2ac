#pragma once
// Start-up of crash reporting. Nothing is reported unless the environment names a collector
// in SENTRY_DSN and neither HESK_DISABLE_SENTRY nor the preferences opt out. Start-up keeps
// the returned guard until the program ends; dropping it sends what is queued (waiting at most
// two seconds) and stops the client.

#include <memory>
#include <optional>
#include <string_view>

#include "core/app_version.h"
#include "core/crash/crash_client.h"
#include "core/crash/stack_capture.h"
#include "core/paths/folder_provider.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace hesk::core {

struct CrashReportingServices {
  std::shared_ptr<const support::Env> env;        // null: the process environment
  std::shared_ptr<const FolderProvider> folders;  // required: preferences, device id, scrub
  std::shared_ptr<support::Clock> clock;          // null: the real clock
  StackCapture capture_stack;                     // null: the native stack
};

// Owns the running client. Move-only.
class CrashReportingGuard {
 public:
  explicit CrashReportingGuard(std::shared_ptr<CrashClient> client) : client_(std::move(client)) {}
  CrashReportingGuard(CrashReportingGuard&&) noexcept = default;
  CrashReportingGuard& operator=(CrashReportingGuard&& other) noexcept;
  CrashReportingGuard(const CrashReportingGuard&) = delete;
  CrashReportingGuard& operator=(const CrashReportingGuard&) = delete;
  ~CrashReportingGuard();

  CrashClient& client() const { return *client_; }

 private:
  std::shared_ptr<CrashClient> client_;
};

// Never fails: every opt-out, missing setting or malformed DSN gives none, and then nothing
// else has happened (no client, no panic hook, no tags).
std::optional<CrashReportingGuard> init_crash_reporting(const CrashReportingServices& services);

}  // namespace hesk::core
