#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/file_text.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/system_folder_provider.h"
#include "desktop/meeting/model/log_targets.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"
#include "support/json/record.h"
#include "support/log/log.h"
#include "support/sync/rw_lock.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMeetingKnobPrefix = "TOLVANE_MEETING_";
constexpr std::string_view kCredentialKnobSuffix = "_API_KEY";
constexpr std::string_view kNoCredentialStore = "no credential store is connected";

using Settings = std::map<std::string, std::string>;

bool is_blank(std::string_view text) { return support::trim(text).empty(); }

std::string encode_settings(const Settings& settings) {
  return support::json::encode(settings, support::json::Style::pretty);
}

// The file's pairs; empty when it is missing, unreadable, not UTF-8 or anything but one object
// of text values (a later duplicate wins).
Settings read_settings_file(const fs::path& path) {
  // The user may keep their settings file elsewhere and link it here.
  std::optional<std::string> text = read_file_text(path, FileLinks::follow);
  if (!text || !support::is_valid_utf8(*text)) return {};
  auto settings = support::json::decode<Settings>(*text, support::json::Duplicates::keep_last);
  if (!settings) return {};
  return std::move(*settings);
}

class MeetingSettingsStore {
 public:
  explicit MeetingSettingsStore(MeetingSettingsSources sources)
      : folders_(std::move(sources.folders)),
        env_(std::move(sources.env)),
        credentials_(std::move(sources.credentials)) {
    if (!folders_) {
      // The system's provider lives as long as the process.
      folders_ = std::shared_ptr<const core::FolderProvider>(&core::system_folder_provider(),
                                                             [](const core::FolderProvider*) {});
    }
  }

  fs::path path() const { return core::app_data_dir(*folders_) / kMeetingSettingsFileName; }

  std::optional<std::string> lookup(std::string_view key) {
    ensure_loaded();
    const std::string name(key);
    if (is_credential_knob(key) && credentials_) {
      auto credential = credentials_->get(name);
      if (credential && *credential && !is_blank(**credential)) return std::move(**credential);
      if (!credential) {
        support::log::debug(kMeetingLog, "[meeting_engine] credential store lookup failed",
                            {{"key", name}, {"error", credential.error()}});
      }
    }
    {
      auto settings = settings_.read();
      if (!settings.poisoned()) {
        auto stored = settings->find(name);
        if (stored != settings->end() && !is_blank(stored->second)) return stored->second;
      }
    }
    return env_.get(key);
  }

  support::Result<void> update(std::string_view key, std::optional<std::string_view> value) {
    if (!key.starts_with(kMeetingKnobPrefix) && !key.starts_with(kWhisperKnobPrefix)) {
      return std::unexpected(fmt::format("rejected non-meeting setting key: {}", key));
    }
    ensure_loaded();
    auto settings = settings_.write();
    if (settings.poisoned()) return std::unexpected(std::string("meeting settings lock poisoned"));
    const std::string name(key);
    const std::string_view trimmed = value ? support::trim(*value) : std::string_view();
    // The change is made on a copy that replaces the live pairs only once the file holds it, so
    // a failed write leaves the settings as they are on disk.
    Settings next = *settings;
    if (is_credential_knob(key)) {
      // The value goes to the credential store or nowhere: never into the file instead.
      if (!credentials_)
        return std::unexpected(fmt::format("failed to write meeting settings: {}", kNoCredentialStore));
      auto previous = credentials_->get(name);
      auto stored = trimmed.empty() ? credentials_->remove(name) : credentials_->set(name, std::string(trimmed));
      if (!stored) return std::unexpected(fmt::format("failed to write meeting settings: {}", stored.error()));
      next.erase(name);
      if (auto written = write_settings(next); !written) {
        // The settings stay as the file holds them, the credential included: a clear copy still in
        // the file would otherwise be moved over the new credential at the next start.
        if (previous) restore_credential(name, *previous);
        return written;
      }
    } else {
      if (!trimmed.empty()) {
        next[name] = std::string(trimmed);
      } else {
        next.erase(name);
      }
      TRY(write_settings(next));
    }
    *settings = std::move(next);
    return support::ok();
  }

  Settings snapshot() {
    ensure_loaded();
    auto settings = settings_.read();
    if (settings.poisoned()) return {};
    Settings copy;
    for (const auto& [key, value] : *settings) {
      if (!is_credential_knob(key)) copy.emplace(key, value);
    }
    return copy;
  }

  void poison() {
    ensure_loaded();
    try {
      auto settings = settings_.write();
      throw std::runtime_error("poisoned for a test");
    } catch (const std::runtime_error&) {
    }
  }

 private:
  support::Result<void> write_settings(const Settings& settings) const {
    auto written = support::write_file_atomic(path(), encode_settings(settings));
    if (!written) return std::unexpected("failed to write meeting settings: " + written.error().message());
    return support::ok();
  }

  void restore_credential(const std::string& name, const std::optional<std::string>& previous) {
    auto restored = previous ? credentials_->set(name, *previous) : credentials_->remove(name);
    if (!restored) {
      support::log::warn(kMeetingLog, "[meeting_engine] failed to restore a meeting credential after a failed write",
                         {{"key", name}, {"error", restored.error()}});
    }
  }

  void ensure_loaded() {
    std::call_once(loaded_, [this] { load(); });
  }

  void load() {
    const fs::path file = path();
    Settings loaded = read_settings_file(file);
    if (move_credentials_out(loaded)) {
      auto written = support::write_file_atomic(file, encode_settings(loaded));
      if (!written) {
        support::log::warn(kMeetingLog, "[meeting_engine] failed to rewrite meeting settings without its credentials",
                           {{"error", written.error().message()}, {"path", file.string()}});
      }
    }
    *settings_.write() = std::move(loaded);
  }

  // An older file may hold credentials in the clear: each goes into the credential store and
  // out of the pairs. One the store refuses stays, served from memory and left in the file.
  // True when any moved, so the file is to be written without it.
  bool move_credentials_out(Settings& loaded) {
    bool moved = false;
    for (auto entry = loaded.begin(); entry != loaded.end();) {
      if (!is_credential_knob(entry->first) || is_blank(entry->second)) {
        ++entry;
        continue;
      }
      support::Result<void> stored = std::unexpected(std::string(kNoCredentialStore));
      if (credentials_) stored = credentials_->set(entry->first, std::string(support::trim(entry->second)));
      if (!stored) {
        support::log::warn(kMeetingLog,
                           "[meeting_engine] meeting credential kept in meeting-settings.json: the credential store "
                           "refused it",
                           {{"key", entry->first}, {"error", stored.error()}});
        ++entry;
        continue;
      }
      entry = loaded.erase(entry);
      moved = true;
    }
    return moved;
  }

  std::shared_ptr<const core::FolderProvider> folders_;
  support::Env env_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::once_flag loaded_;
  support::RwLock<Settings> settings_;
};

// The process's store and the sources start-up gave for it.
struct ProcessSettings {
  std::mutex mutex;
  std::optional<MeetingSettingsSources> installed;
  std::shared_ptr<MeetingSettingsStore> store;
};

ProcessSettings& process_settings() {
  // Never destroyed: threads may still read knobs while the process ends.
  static auto* settings = new ProcessSettings();
  return *settings;
}

std::shared_ptr<MeetingSettingsStore> process_store() {
  ProcessSettings& process = process_settings();
  std::lock_guard lock(process.mutex);
  if (!process.store) {
    process.store =
        std::make_shared<MeetingSettingsStore>(process.installed ? *process.installed : MeetingSettingsSources{});
  }
  return process.store;
}

// [+-] digits [. digits] [e [+-] digits], with a digit somewhere before the exponent.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

std::optional<float> parse_finite_f32(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  // The parser takes no leading "+".
  if (text.front() == '+') text.remove_prefix(1);
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Out of float range: too large is infinite (no value), too small rounds to zero.
    double wide = 0;
    auto [wide_end, wide_error] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (wide_error != std::errc() || std::fabs(wide) >= 1) return std::nullopt;
    return std::signbit(wide) ? -0.0f : 0.0f;
  }
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

bool is_credential_knob(std::string_view key) { return key.ends_with(kCredentialKnobSuffix); }

bool install_meeting_settings(MeetingSettingsSources sources) {
  ProcessSettings& process = process_settings();
  std::lock_guard lock(process.mutex);
  if (process.store) return false;
  process.installed = std::move(sources);
  return true;
}

fs::path meeting_settings_path() { return process_store()->path(); }

std::optional<std::string> meeting_setting(std::string_view key) { return process_store()->lookup(key); }

float meeting_setting_f32(std::string_view key, float default_value) {
  std::optional<std::string> raw = meeting_setting(key);
  if (!raw) return default_value;
  return parse_finite_f32(support::trim(*raw)).value_or(default_value);
}

support::Result<void> update_meeting_setting(std::string_view key, std::optional<std::string_view> value) {
  return process_store()->update(key, value);
}

std::map<std::string, std::string> meeting_settings_snapshot() { return process_store()->snapshot(); }

void reset_meeting_settings_for_tests(MeetingSettingsSources sources) {
  ProcessSettings& process = process_settings();
  std::lock_guard lock(process.mutex);
  process.store = std::make_shared<MeetingSettingsStore>(std::move(sources));
}

void poison_meeting_settings_lock_for_tests() { process_store()->poison(); }

}  // namespace hesk::meeting
