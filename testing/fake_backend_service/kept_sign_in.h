#pragma once
// The sign-in the fake backend keeps across its own restart, as the real service does: one file,
// "sign-in.json" (rights 0600), in the service's private folder under the user's data folder.

#include <filesystem>
#include <optional>

#include "support/base/env.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace fake_backend {

// "$XDG_DATA_HOME/tolvane-backend", else "$HOME/.local/share/tolvane-backend" (only absolute
// folders count); empty when neither is set, and then nothing is kept.
std::filesystem::path private_folder(const support::Env& env);

class KeptSignIn {
 public:
  // An empty folder keeps nothing: loading finds nothing and saving does nothing.
  explicit KeptSignIn(std::filesystem::path folder);

  // The record saved last. A file that cannot be read or is no JSON object is reported on standard
  // error and left as it is; nothing is loaded from it.
  std::optional<support::json::Object> load() const;
  // Replaces the file through the atomic write, creating the folder (0700) when needed.
  support::Result<void> save(const support::json::Object& record) const;
  // Removes the file; one that is not there is no error.
  support::Result<void> forget() const;

 private:
  std::filesystem::path file() const { return folder_ / "sign-in.json"; }

  std::filesystem::path folder_;
};

}  // namespace fake_backend
