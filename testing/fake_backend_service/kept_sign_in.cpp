/*
 * Turns a sign-in record into one JSON file and back, so that it outlives the process. When the
 * folder is empty, loading, saving and forgetting return early and touch no file. Loading prints
 * any trouble and goes on as if nothing were kept, while saving and forgetting hand a message back
 * to the caller.
 */
#include "testing/fake_backend_service/kept_sign_in.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "support/fs/atomic_write.h"

namespace fake_backend {

namespace fs = std::filesystem;

fs::path private_folder(const support::Env& env) {
  // A relative folder is passed over, not reported: with XDG_DATA_HOME "data" and HOME "/home/u"
  // the result is "/home/u/.local/share/tolvane-backend".
  if (auto data = env.get("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data) / "tolvane-backend";
  }
  if (auto home = env.get("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".local/share/tolvane-backend";
  }
  return {};
}

KeptSignIn::KeptSignIn(fs::path folder) : folder_(std::move(folder)) {}

std::optional<support::json::Object> KeptSignIn::load() const {
  if (folder_.empty()) return std::nullopt;
  std::error_code error;
  if (!fs::exists(file(), error)) return std::nullopt;
  std::ifstream in(file(), std::ios::binary);
  if (!in) {
    std::cerr << "fake backend: cannot read " << file().string() << "; no sign-in kept\n";
    return std::nullopt;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = support::json::Value::parse(bytes);
  if (!record || !record->is_object()) {
    std::cerr << "fake backend: " << file().string() << " is not a JSON object; no sign-in kept\n";
    return std::nullopt;
  }
  return *record->get_object();
}

support::Result<void> KeptSignIn::save(const support::json::Object& record) const {
  if (folder_.empty()) return {};
  std::error_code error;
  // create_directories gives true only when it made the folder, so one that was already there
  // keeps its rights. A failure of either call ends up in `error`.
  if (fs::create_directories(folder_, error)) fs::permissions(folder_, fs::perms::owner_all, error);
  if (error) return std::unexpected(fmt::format("cannot make {}: {}", folder_.string(), error.message()));
  auto written = support::write_file_atomic(file(), support::json::Value(record).dump());
  if (!written) return std::unexpected(fmt::format("cannot write {}: {}", file().string(), written.error().message()));
  return {};
}

support::Result<void> KeptSignIn::forget() const {
  if (folder_.empty()) return {};
  std::error_code error;
  // Removing a missing file leaves `error` clear, so forgetting twice succeeds.
  fs::remove(file(), error);
  if (error) return std::unexpected(fmt::format("cannot remove {}: {}", file().string(), error.message()));
  return {};
}

}  // namespace fake_backend
