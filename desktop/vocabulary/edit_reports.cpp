/*
 * Turns the polished and the kept text into a size class and packs it, or a fixed result, into a
 * telemetry patch. The patch builders are plain functions of their arguments; the three reporting
 * functions each build one patch and pass it to the shared send helper, which hands it to the
 * application's executor. No state is kept between calls.
 */
#include "desktop/vocabulary/edit_reports.h"

#include <algorithm>
#include <cstdlib>

#include "desktop/shell/state/shell_environment.h"
#include "support/base/text.h"

namespace hesk::vocabulary {
namespace {

// Above this share of changed words the user wrote something else; compared in single
// precision, so a share of exactly 0.6 stays below it.
constexpr float kFullReplaceShare = 0.6f;

std::int32_t byte_length(std::string_view text) { return static_cast<std::int32_t>(text.size()); }
std::int32_t word_count(std::string_view text) { return static_cast<std::int32_t>(support::count_words(text)); }

void send(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint, const std::string& run_id,
          shell::TelemetryRunPatch patch) {
  shell::spawn_patch_telemetry_run(app.executor(), shell::shell_environment(app)->http, endpoint, run_id,
                                   std::move(patch));
}

}  // namespace

EditSize classify_edit_size(std::string_view polished, std::string_view kept) {
  const std::string_view p = support::trim(polished);
  const std::string_view k = support::trim(kept);
  // Testing equality first also settles the case of two empty texts, so from here on at most one
  // side is empty.
  if (p == k) return EditSize{"none", false, 0, 0};
  if (k.empty()) return EditSize{"deleted", true, byte_length(p), word_count(p)};
  if (p.empty()) return EditSize{"full_replace", true, byte_length(k), word_count(k)};
  // These are differences of totals, not an edit distance: "cat" changed to "dog" gives 0 and 0,
  // hence "minor", with edit_detected still true.
  const std::int32_t c = std::abs(byte_length(p) - byte_length(k));
  const std::int32_t wp = word_count(p);
  const std::int32_t wk = word_count(k);
  const std::int32_t w = std::abs(wp - wk);
  std::string bucket;
  // Both conditions must hold: 13 more bytes in the same number of words already fall to
  // "small_phrase".
  if (c <= 12 && w <= 1) {
    bucket = "minor";
  } else if (w <= 3) {
    bucket = "small_phrase";
  } else if (w <= 8) {
    bucket = "medium";
  } else if (static_cast<float>(w) / static_cast<float>(std::max(wp, wk)) > kFullReplaceShare) {
    bucket = "full_replace";
  } else {
    bucket = "heavy";
  }
  return EditSize{std::move(bucket), true, c, w};
}

// The flags are copied as given and not derived from the size: a "deleted" bucket does not set
// deleted_entire_output by itself, so the caller must pass it.
shell::TelemetryRunPatch edit_bucket_patch(std::string_view polished, std::string_view kept, EditFlags flags) {
  EditSize size = classify_edit_size(polished, kept);
  shell::TelemetryRunPatch patch;
  patch.edit_detected = size.edit_detected;
  patch.edit_bucket = std::move(size.bucket);
  patch.edit_distance_chars = size.distance_chars;
  patch.edit_distance_words = size.distance_words;
  patch.accepted_as_is = flags.accepted_as_is;
  patch.deleted_entire_output = flags.deleted_entire_output;
  patch.finalize = flags.finalize;
  return patch;
}

shell::TelemetryRunPatch edit_excluded_patch(std::string_view reason) {
  shell::TelemetryRunPatch patch;
  patch.edit_detected = false;
  // The reason becomes part of the bucket, for example "excluded:prefix_mismatch"; the distances
  // and accepted_as_is are left untouched.
  patch.edit_bucket = "excluded:" + std::string(reason);
  patch.finalize = true;
  return patch;
}

shell::TelemetryRunPatch edit_unchanged_patch() {
  shell::TelemetryRunPatch patch;
  patch.edit_detected = false;
  patch.edit_bucket = "none";
  patch.accepted_as_is = true;
  patch.finalize = true;
  return patch;
}

void classify_edit_bucket(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                          const std::string& run_id, std::string_view polished, std::string_view kept,
                          EditFlags flags) {
  send(app, endpoint, run_id, edit_bucket_patch(polished, kept, flags));
}

void report_edit_excluded(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                          const std::string& run_id, std::string_view reason) {
  send(app, endpoint, run_id, edit_excluded_patch(reason));
}

void report_edit_unchanged(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                           const std::string& run_id) {
  send(app, endpoint, run_id, edit_unchanged_patch());
}

}  // namespace hesk::vocabulary
