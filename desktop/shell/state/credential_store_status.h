#pragma once
// Whether the system's credential store answered at start-up (a managed state): without one,
// nothing meant for it is kept past this run, and the pages say so where it matters (a sign-in).

#include <optional>
#include <string>

namespace hesk::shell {

struct CredentialStoreStatus {
  // Why the store is not there (its connection's error); none when it answered.
  std::optional<std::string> problem;
};

}  // namespace hesk::shell
