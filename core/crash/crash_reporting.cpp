#include "core/crash/crash_reporting.h"

#include "core/crash/log_targets.h"

#include <string>
#include <utility>

#include "core/crash/crash_panic_hook.h"
#include "core/crash/crash_scrub.h"
#include "core/crash/sentry_dsn.h"
#include "core/paths/device_id.h"
#include "core/prefs/prefs_file.h"
#include "support/log/log.h"

namespace hesk::core {

namespace {

// What this build runs on; the reports name the system as the build sees it.
constexpr const char* kOsName = "linux";
#if defined(__x86_64__)
constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchName = "aarch64";
#else
constexpr const char* kArchName = "unknown";
#endif

bool opted_out_by_env(const support::Env& env) {
  std::optional<std::string> value = env.get("HESK_DISABLE_SENTRY");
  return value && !value->empty() && *value != "0";
}

}  // namespace

CrashReportingGuard& CrashReportingGuard::operator=(CrashReportingGuard&& other) noexcept {
  if (this != &other) {
    if (client_) client_->close();
    client_ = std::move(other.client_);
  }
  return *this;
}

CrashReportingGuard::~CrashReportingGuard() {
  if (client_) client_->close();
}

std::optional<CrashReportingGuard> init_crash_reporting(const CrashReportingServices& services) {
  std::shared_ptr<const support::Env> env =
      services.env ? services.env : std::make_shared<const support::Env>(support::Env::process());
  std::shared_ptr<const FolderProvider> folders = services.folders;
  if (!folders) return std::nullopt;

  bool env_opt_out = opted_out_by_env(*env);
  DesktopPrefs prefs = load_prefs(*folders);
  if (env_opt_out || prefs.sentry_disabled) {
    support::log::debug(kCrashLog, "[crash] crash reporting off: opted out");
    return std::nullopt;
  }

  std::optional<std::string> dsn_text = env->get("SENTRY_DSN");
  if (!dsn_text || dsn_text->empty()) {
    support::log::debug(kCrashLog, "[crash] crash reporting off: no collector configured");
    return std::nullopt;
  }
  support::Result<SentryDsn> dsn = parse_sentry_dsn(*dsn_text);
  if (!dsn) {
    // The error sentence never repeats the DSN, whose key is a credential.
    support::log::debug(kCrashLog, "[crash] crash reporting off: " + dsn.error());
    return std::nullopt;
  }

  CrashClientOptions options;
  options.dsn = std::move(*dsn);
  options.release = "hesk@" + std::string(kHeskVersion);
  options.environment = env->get("HESK_CHANNEL").value_or(prefs.update_channel);
  options.attach_stacktrace = true;
  options.before_send = [env, folders](CrashEvent event) -> std::optional<CrashEvent> {
    return scrub_crash_event(std::move(event), ScrubSources{*folders, *env});
  };
  options.contexts = support::json::Object{
      {"device", support::json::Object{{"arch", kArchName}, {"type", "device"}}},
      {"os", support::json::Object{{"name", kOsName}, {"type", "os"}}},
  };

  std::shared_ptr<CrashClient> client =
      CrashClient::start(std::move(options), CrashClientServices{services.clock, env, services.capture_stack});
  install_crash_panic_hook(client);

  client->set_tag("service", "hesk-desktop");
  client->set_tag("os", kOsName);
  client->set_tag("arch", kArchName);
  std::string device_id = load_device_id(*folders);
  if (!device_id.empty()) client->set_user(CrashUser{std::move(device_id)});
  return CrashReportingGuard(std::move(client));
}

}  // namespace hesk::core
