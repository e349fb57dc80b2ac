#include "desktop/meeting/model/telemetry_artifact.h"

#include <fstream>
#include <iterator>

#include "support/base/utf8.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

std::string encode_telemetry_artifact(const TelemetryArtifact& artifact) {
  return support::json::encode(artifact, support::json::Style::pretty);
}

std::optional<TelemetryArtifact> load_telemetry_artifact(const fs::path& folder) {
  std::ifstream in(folder / kTelemetryFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !support::is_valid_utf8(text)) return std::nullopt;
  auto artifact = support::json::decode<TelemetryArtifact>(text);
  if (!artifact) return std::nullopt;
  return std::move(*artifact);
}

support::Result<void> write_telemetry_artifact(const fs::path& folder, const TelemetryArtifact& artifact) {
  auto written = support::write_file_atomic(folder / kTelemetryFileName, encode_telemetry_artifact(artifact));
  if (!written) return std::unexpected(written.error().message());
  return support::ok();
}

std::unique_lock<std::mutex> lock_telemetry() {
  // Never destroyed: a recorder may still append while the process ends.
  static auto* lock = new std::mutex();
  return std::unique_lock<std::mutex>(*lock);
}

}  // namespace hesk::meeting
