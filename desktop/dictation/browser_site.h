#pragma once
// Which target applications are web browsers, and the host name an address-bar text reduces to.
// Both are pure so the finish pipeline and the browser-automation command can ask from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace hesk::dictation {

// True when the file name of `exe_path` (after the last '/' or '\', ASCII-lower-cased) is a known
// browser: the Windows executables, the same names without ".exe", and "firefox-esr".
bool is_browser_exe(std::string_view exe_path);

// The host an address-bar text shows: http(s) or scheme-less addresses only, without user info,
// port, path, query, fragment and trailing dots, lower-cased; nothing when it holds no dot.
std::optional<std::string> host_from_address(std::string_view address);

}  // namespace hesk::dictation
