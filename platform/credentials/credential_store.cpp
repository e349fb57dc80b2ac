/*
 * Turns a bad name or value into an error sentence that the stores return to their caller as it
 * stands.
 */
#include "platform/credentials/credential_store.h"

#include <fmt/format.h>

#include "support/base/utf8.h"

namespace hesk::platform {

support::Result<void> check_credential_name(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("credential store: the name is empty"));
  // NUL is valid UTF-8, so it needs a test of its own; a name passed on as a C string would end
  // there.
  if (!support::is_valid_utf8(name) || name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        fmt::format("credential store: the name '{}' is not UTF-8 text", support::from_utf8_lossy(name)));
  }
  return {};
}

support::Result<void> check_credential_value(std::string_view name, std::string_view value) {
  if (!support::is_valid_utf8(value)) {
    // The name is printed unchanged, so it should have passed check_credential_name first.
    return std::unexpected(fmt::format("credential store: the value for {} is not valid UTF-8", name));
  }
  return {};
}

}  // namespace hesk::platform
