#pragma once
// The known folders of the running system, read afresh on every call.

#include "core/paths/folder_provider.h"
#include "support/base/env.h"

namespace hesk::core {

class SystemFolderProvider final : public FolderProvider {
 public:
  explicit SystemFolderProvider(support::Env env) : env_(std::move(env)) {}

  std::optional<std::filesystem::path> local_app_data() const override;
  std::optional<std::filesystem::path> profile() const override;
  std::optional<std::filesystem::path> temp() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  std::optional<std::filesystem::path> working_folder() const override;

 private:
  support::Env env_;
};

// One provider over the real process environment, for the program's start-up code. Tests build
// their own provider instead.
const FolderProvider& system_folder_provider();

}  // namespace hesk::core
