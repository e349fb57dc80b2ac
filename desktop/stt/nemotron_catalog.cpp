/*
 * Answers the speech-model page's requests about the two model files and turns download progress
 * into an event. A request arrives as a text code, is parsed into a variant first, and an unknown
 * code ends there with a sentence for the user. The functions keep no state of their own: answers
 * come from the stored preferences and the file system at the time of the call. Removal is the one
 * operation that changes anything, and its steps depend on their order.
 */
#include "desktop/stt/nemotron_catalog.h"

#include <system_error>

#include <fmt/format.h>

#include "core/prefs/prefs_file.h"
#include "desktop/stt/stt_policy.h"

namespace hesk::stt {

namespace json = support::json;

namespace {

std::uint64_t file_length(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // On failure file_size returns the largest uintmax_t, so without this check a missing file would
  // report 18446744073709551615 bytes.
  return error ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

// The match is case-sensitive and trims nothing: "q4" gives Q4, while "Q4" or " q4" gets the error
// sentence.
support::Result<NemotronVariant> parse_nemotron_variant_code(std::string_view code) {
  if (code == "q4") return NemotronVariant::Q4;
  if (code == "q8") return NemotronVariant::Q8;
  return std::unexpected(std::string(kUnknownNemotronSentence));
}

std::string_view nemotron_variant_code(NemotronVariant variant) { return variant == NemotronVariant::Q4 ? "q4" : "q8"; }

// The quoted names are the keys of the JSON record, so renaming one changes what the receiver must
// read, even if the C++ member stays.
json::RecordDescriptor<ModelStatus> ModelStatus::describe() {
  return json::record("ModelStatus", json::field("variant", &ModelStatus::variant),
                      json::field("installed", &ModelStatus::installed),
                      json::field("size_bytes", &ModelStatus::size_bytes), json::field("path", &ModelStatus::path));
}

json::RecordDescriptor<DownloadProgress> DownloadProgress::describe() {
  return json::record("DownloadProgress", json::field("name", &DownloadProgress::name),
                      json::field("received", &DownloadProgress::received),
                      json::field("total", &DownloadProgress::total), json::field("status", &DownloadProgress::status),
                      json::field("error", &DownloadProgress::error));
}

support::Result<ModelStatus> nemotron_model_status(const core::FolderProvider& folders, std::string_view code) {
  TRY_ASSIGN(NemotronVariant variant, parse_nemotron_variant_code(code));
  const std::filesystem::path path = nemotron_model_path(folders, variant);
  // The initialisers follow the field order of ModelStatus. The size is read from disk whether or
  // not the variant counts as installed.
  return ModelStatus{std::string(nemotron_variant_code(variant)), nemotron_model_installed(folders, variant),
                     file_length(path), path.string()};
}

bool selected_nemotron_installed(const core::FolderProvider& folders) {
  std::optional<NemotronVariant> variant = selected_nemotron_variant(folders);
  return variant && nemotron_model_installed(folders, *variant);
}

// Both callbacks may be empty and are then skipped, but `folders` is dereferenced unchecked and
// must be set.
support::Result<void> remove_nemotron_model(const NemotronRemoval& removal, std::string_view code) {
  TRY_ASSIGN(NemotronVariant variant, parse_nemotron_variant_code(code));
  const core::DesktopPrefs prefs = core::load_prefs(*removal.folders);
  // Both conditions are needed: a variant still named in the preferences can be removed while
  // dictation uses something other than the local engine.
  if (prefs.dictation_stt == kLocalStt && nemotron_variant(prefs.local_stt_model) == variant) {
    return std::unexpected(std::string(kNemotronInUseSentence));
  }
  // A download still writing the file's ".part" would outlive the removal otherwise.
  if (removal.stop_download) removal.stop_download(variant);
  if (removal.clear_model_cache) removal.clear_model_cache();

  // Deletion comes after the stop, so a download that managed to finish before it noticed the
  // cancellation has its file deleted here as well.
  const std::filesystem::path path = nemotron_model_path(*removal.folders, variant);
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone is still found and
  // deleted.
  if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error) {
    std::filesystem::remove(path, error);
    if (error) return std::unexpected(fmt::format("couldn't delete {}: {}", kNemotronFamilyName, error.message()));
  }
  std::filesystem::path part = path;
  part += ".part";
  // The result is ignored: usually there is no ".part" left.
  std::filesystem::remove(part, error);
  return support::ok();
}

void emit_nemotron_download_progress(support::AppEvents& events, const DownloadProgress& progress) {
  try {
    // The conversion to JSON sits inside the try too, so a throw from either step is swallowed.
    events.emit(kNemotronDownloadEvent, json::to_value(progress));
  } catch (...) {
    // A window that cannot take the event misses one progress step; the download goes on.
  }
}

void emit_nemotron_download_progress(support::AppEvents& events, NemotronVariant variant, std::uint64_t received,
                                     std::string_view status, std::optional<std::string> error) {
  const NemotronFile& file = nemotron_file(variant);
  // The total is the catalogue's exact size, so a caller passes only the bytes received.
  emit_nemotron_download_progress(events, DownloadProgress{std::string(file.file_name), received, file.exact_size,
                                                           std::string(status), std::move(error)});
}

}  // namespace hesk::stt
