/*
 * Keeps the developer projects in one JSON file under the app-data folder and prepares them for
 * the settings commands. Loading decodes the file, or sets it aside and falls back to the defaults
 * when it cannot be used. The get and save commands both normalise before they validate, because
 * validation tells profiles apart by id and a blank id is filled in by normalising. Saving writes
 * the file only once validation has passed. Loading does not normalise, so its direct callers see
 * the profiles as stored.
 */
#include "desktop/assistant/developer_profiles.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/corrupt_file.h"
#include "core/paths/device_id.h"
#include "desktop/assistant/developer_match_text.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/fs/atomic_write.h"
#include "support/time/clock.h"

namespace hesk::assistant {

support::json::RecordDescriptor<DeveloperProjectProfile> DeveloperProjectProfile::describe() {
  namespace json = support::json;
  using R = DeveloperProjectProfile;
  // The name is the one member without a default. A profile stored without the enabled flag reads
  // as enabled and so takes part in matching.
  return json::record("DeveloperProjectProfile", json::defaulted("id", &R::id), json::field("name", &R::name),
                      json::defaulted("aliases", &R::aliases), json::defaulted("context", &R::context),
                      json::defaulted("enabled", &R::enabled, true),
                      json::defaulted("source_type", &R::source_type, std::string(kDefaultSourceType)),
                      json::defaulted("updated_at", &R::updated_at))
      .positional(false);
}

support::json::RecordDescriptor<DeveloperSettings> DeveloperSettings::describe() {
  namespace json = support::json;
  using R = DeveloperSettings;
  // Every member has a default, so an empty object decodes to the mode switched off with no
  // profiles.
  return json::record("DeveloperSettings", json::defaulted("enabled", &R::enabled, false),
                      json::defaulted("command_key", &R::command_key, std::string(kDefaultCommandKey)),
                      json::defaulted("profiles", &R::profiles))
      .positional(false);
}

support::json::RecordDescriptor<DeveloperProfileWarning> DeveloperProfileWarning::describe() {
  namespace json = support::json;
  using R = DeveloperProfileWarning;
  return json::record("DeveloperProfileWarning", json::field("profile_id", &R::profile_id),
                      json::optional("alias", &R::alias), json::field("message", &R::message));
}

support::json::RecordDescriptor<DeveloperSettingsResponse> DeveloperSettingsResponse::describe() {
  namespace json = support::json;
  using R = DeveloperSettingsResponse;
  return json::record("DeveloperSettingsResponse", json::field("settings", &R::settings),
                      json::field("warnings", &R::warnings));
}

namespace {

// Far above any settings file the pages can produce; a larger one is not ours and reads as
// malformed.
constexpr std::size_t kMaxSettingsFileBytes = 8 * 1024 * 1024;

// Compared with normalised terms, so an entry must be lower-case with single spaces or it can
// never be found. 'iOS-App' normalises to 'ios app' and hits.
constexpr std::string_view kGenericTerms[] = {"app", "desktop app", "mobile app", "ios app", "android app", "web app"};

std::optional<std::string> read_settings_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for, so a file of exactly the limit passes and a longer
  // one shows itself without being read whole. The usual short read sets the eof and fail bits but
  // not bad, hence the check on bad alone and the length taken from gcount.
  std::string bytes(kMaxSettingsFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxSettingsFileBytes) return std::nullopt;
  return bytes;
}

bool is_blank(std::string_view text) { return support::trim(text).empty(); }

// Counts letters and digits in the term as written, not bytes: 'C++' gives 1 and 'Q-7a' gives 3.
// Bytes that are not UTF-8 are stepped over uncounted.
std::size_t alphanumeric_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const support::Utf8Step step = support::decode_utf8_at(text, offset);
    if (step.scalar && is_match_char(*step.scalar)) ++count;
    offset += step.length;
  }
  return count;
}

}  // namespace

std::filesystem::path developer_profiles_path(const core::FolderProvider& folders) {
  return core::app_data_dir(folders) / kDeveloperProfilesFileName;
}

DeveloperSettings default_developer_settings() { return DeveloperSettings{}; }

support::Result<DeveloperSettings> decode_developer_settings(std::string_view text) {
  auto decoded = support::json::decode<DeveloperSettings>(text);
  if (!decoded) return std::unexpected(decoded.error().text());
  return std::move(*decoded);
}

DeveloperSettings load_developer_settings(const core::FolderProvider& folders) {
  const std::filesystem::path path = developer_profiles_path(folders);
  std::error_code missing;
  // With an error_code the check does not throw; if it fails it returns false and the defaults are
  // given, as for a missing file.
  if (!std::filesystem::exists(path, missing)) return default_developer_settings();
  auto text = read_settings_text(path);
  std::string why = "unreadable or too large";
  if (text) {
    auto decoded = decode_developer_settings(*text);
    if (decoded) return std::move(*decoded);
    why = decoded.error();
  }
  // The user's projects are in there: the file is kept for them rather than read as no projects
  // and written over at the next save.
  (void)core::set_corrupt_file_aside(path, why, support::real_clock()->wall_now());
  return default_developer_settings();
}

void normalize_developer_settings(DeveloperSettings& settings, std::int64_t now_unix_ms) {
  if (is_blank(settings.command_key)) settings.command_key = std::string(kDefaultCommandKey);
  for (DeveloperProjectProfile& profile : settings.profiles) {
    // Must happen before validation, which takes two profiles with equal ids for one owner and
    // would let them share a term.
    if (is_blank(profile.id)) profile.id = core::new_uuid_v4();
    profile.name = std::string(support::trim(profile.name));
    std::vector<std::string> aliases;
    aliases.reserve(profile.aliases.size());
    for (const std::string& alias : profile.aliases) {
      std::string_view trimmed = support::trim(alias);
      if (!trimmed.empty()) aliases.emplace_back(trimmed);
    }
    // Sorting comes first because unique drops only neighbouring duplicates; the order the user
    // typed is not kept. The comparison is exact, so 'Shop' and 'shop' both stay.
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
    profile.aliases = std::move(aliases);
    profile.context = std::string(support::trim(profile.context));
    if (is_blank(profile.source_type)) profile.source_type = std::string(kDefaultSourceType);
    // Zero stands for not yet stamped, so an existing time is kept. A clock before 1970 gives
    // zero, not a negative time.
    if (profile.updated_at == 0) profile.updated_at = std::max<std::int64_t>(now_unix_ms, 0);
  }
}

// The name comes first, and matching replaces a hit only with a longer one, so at equal length the
// name is reported instead of an alias. Terms are returned as written; callers normalise them.
std::vector<std::string> profile_match_terms(const DeveloperProjectProfile& profile) {
  std::vector<std::string> terms;
  terms.reserve(profile.aliases.size() + 1);
  terms.push_back(profile.name);
  terms.insert(terms.end(), profile.aliases.begin(), profile.aliases.end());
  return terms;
}

// Stops at the first error, while warnings are collected and do not block a save. A disabled
// profile still has its name and context checked and its terms warned about, but it neither claims
// a term nor clashes over one.
support::Result<std::vector<DeveloperProfileWarning>> validate_developer_settings(
    const std::vector<DeveloperProjectProfile>& profiles) {
  struct Owner {
    std::string id;
    std::string name;
  };
  std::vector<DeveloperProfileWarning> warnings;
  std::map<std::string, Owner> owners;
  for (const DeveloperProjectProfile& profile : profiles) {
    if (is_blank(profile.name)) return std::unexpected(std::string("project name is required"));
    if (support::count_scalars(profile.context) > kMaxProjectContextChars) {
      return std::unexpected(
          fmt::format("{} context must be at most {} characters", profile.name, kMaxProjectContextChars));
    }
    for (const std::string& term : profile_match_terms(profile)) {
      const std::string normalized = normalize_match_text(term);
      if (normalized.empty()) continue;
      if (profile.enabled) {
        auto found = owners.find(normalized);
        // Ownership goes by the normalised term, so 'Order-Service' in one profile clashes with
        // 'order service' in another. Within one profile the two may stand side by side.
        if (found != owners.end() && found->second.id != profile.id) {
          return std::unexpected(
              fmt::format("Alias \"{}\" is already used by {}. Remove it there first or rename it here.", term,
                          found->second.name));
        }
        owners.insert_or_assign(normalized, Owner{profile.id, profile.name});
      }
      const std::size_t letters = alphanumeric_count(term);
      // The two warnings are independent: 'App' has three letters and is also a generic term, so
      // it gets both.
      if (letters >= 1 && letters <= 3) {
        warnings.push_back(DeveloperProfileWarning{profile.id, term, std::string(kShortAliasWarning)});
      }
      if (std::find(std::begin(kGenericTerms), std::end(kGenericTerms), normalized) != std::end(kGenericTerms)) {
        warnings.push_back(DeveloperProfileWarning{profile.id, term, std::string(kGenericAliasWarning)});
      }
    }
  }
  return warnings;
}

// Normalises only the copy it returns. An id filled in here is not stored until the settings are
// saved, so another call before that makes a different one.
DeveloperSettingsResponse developer_get_settings(const core::FolderProvider& folders, std::int64_t now_unix_ms) {
  DeveloperSettings settings = load_developer_settings(folders);
  normalize_developer_settings(settings, now_unix_ms);
  auto warnings = validate_developer_settings(settings.profiles);
  // Stored settings that fail validation are still returned, with no warnings, so the user can
  // open and correct them.
  return DeveloperSettingsResponse{std::move(settings),
                                   warnings ? std::move(*warnings) : std::vector<DeveloperProfileWarning>{}};
}

std::string encode_developer_settings(const DeveloperSettings& settings) {
  return support::json::encode(settings, support::json::Style::pretty);
}

// Takes the settings by value because it normalises them and returns that form, which carries any
// new ids and times back to the caller.
support::Result<DeveloperSettingsResponse> developer_save_settings(const core::FolderProvider& folders,
                                                                   DeveloperSettings settings,
                                                                   std::int64_t now_unix_ms) {
  normalize_developer_settings(settings, now_unix_ms);
  // Returns on an error before the disk is touched, so rejected settings leave the stored file as
  // it was.
  TRY_ASSIGN(std::vector<DeveloperProfileWarning> warnings, validate_developer_settings(settings.profiles));

  const std::filesystem::path path = developer_profiles_path(folders);
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected("create developer settings dir: " + error.message());

  // Encoding a record of texts, numbers and booleans cannot fail, so the serialisation error
  // the pages know never arises here.
  const std::string bytes = encode_developer_settings(settings);
  // Filled in by the write when it fails, so the message can name the step: 'rename' for that
  // step, 'write' for any other.
  support::AtomicWriteStep failed_step{};
  if (auto written = support::write_file_atomic(path, bytes, &failed_step); !written) {
    const char* step = failed_step == support::AtomicWriteStep::rename ? "rename" : "write";
    return std::unexpected(std::string(step) + " developer settings tmp: " + written.error().message());
  }
  return DeveloperSettingsResponse{std::move(settings), std::move(warnings)};
}

}  // namespace hesk::assistant
