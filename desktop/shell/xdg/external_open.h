#pragma once
// Opening web and mail links and folders with the desktop's own programs.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/uri/uri_opener.h"
#include "support/base/result.h"

namespace hesk::shell {

// Opens `url` when it starts with "https://", "http://" or "mailto:" in any letter case, passed on
// unchanged and not waited for. Errors: "refusing to open scheme: {url}", "failed to open: {}".
support::Result<void> open_external_url(platform::UriOpener& opener, std::string_view url);

// Opens `download_folder`, where the program saves files, when `path` is a file saved there (the
// file itself is not selected). Any other path is refused: a page may ask with any text, and the
// command must not open a folder of the disk it chose. Errors: "downloaded file no longer exists",
// "not a file saved to the download folder: {path}", "couldn't open containing folder: {}".
support::Result<void> open_containing_folder(platform::UriOpener& opener, const std::filesystem::path& download_folder,
                                             std::string_view path);

}  // namespace hesk::shell
