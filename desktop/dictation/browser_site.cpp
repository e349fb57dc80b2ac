/*
 * Decides by file name whether a program is a browser, and cuts an address-bar text down to its
 * host by removing one part after another.
 */
#include "desktop/dictation/browser_site.h"

#include <array>

#include "support/base/text.h"

namespace hesk::dictation {
namespace {

// The Windows executables first; the Linux forms are the same names without ".exe" (the loop
// below accepts both) plus Debian's renamed Firefox.
constexpr std::array<std::string_view, 10> kBrowserExes = {
    "chrome.exe",   "msedge.exe", "brave.exe",    "vivaldi.exe", "opera.exe",
    "opera_gx.exe", "arc.exe",    "chromium.exe", "browser.exe", "firefox.exe",
};
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::string_view kDebianFirefox = "firefox-esr";

}  // namespace

bool is_browser_exe(std::string_view exe_path) {
  const auto cut = exe_path.find_last_of("\\/");
  const std::string name = support::to_ascii_lower(cut == std::string_view::npos ? exe_path : exe_path.substr(cut + 1));
  if (name == kDebianFirefox) return true;
  for (std::string_view exe : kBrowserExes) {
    // Cutting the four characters of ".exe" lets "/usr/bin/chromium" match "chromium.exe".
    if (name == exe || name == exe.substr(0, exe.size() - kExeSuffix.size())) return true;
  }
  return false;
}

std::optional<std::string> host_from_address(std::string_view address) {
  std::string_view text = support::trim(address);
  if (text.empty() || text == "missing value") return std::nullopt;
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = support::to_ascii_lower(text.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    text = text.substr(scheme_end + 3);
  }
  // The path goes before the '@' search, so the '@' in "example.com/@name" is not taken for user
  // info. User info in turn goes before the port, since it may hold a ':' itself.
  text = text.substr(0, text.find_first_of("/?#"));
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  text = text.substr(0, text.find(':'));
  text = support::trim(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string host = support::to_ascii_lower(text);
  // The dot rule turns away "localhost:3000" and "about:blank", which are down to "localhost" and
  // "about" by now.
  if (host.empty() || host.find('.') == std::string::npos) return std::nullopt;
  return host;
}

}  // namespace hesk::dictation
