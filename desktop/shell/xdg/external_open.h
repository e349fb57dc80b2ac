#pragma once
// Opening web and mail links and folders with the desktop's own programs.

#include <string>
#include <string_view>

#include "platform/uri/uri_opener.h"
#include "support/base/result.h"

namespace hesk::shell {

// Opens `url` when it starts with "https://", "http://" or "mailto:" in any letter case, passed on
// unchanged and not waited for. Errors: "refusing to open scheme: {url}", "failed to open: {}".
support::Result<void> open_external_url(platform::UriOpener& opener, std::string_view url);

// Opens the folder holding `path` (the file itself is not selected); "." when it has no parent.
// Errors: "downloaded file no longer exists", "couldn't open containing folder: {}".
support::Result<void> open_containing_folder(platform::UriOpener& opener, std::string_view path);

}  // namespace hesk::shell
