// Which executables count as browsers, and the host an address-bar text gives.

#include <gtest/gtest.h>

#include "desktop/dictation/browser_site.h"

namespace hesk::dictation {
namespace {

TEST(BrowserSite, BrowserExecutables) {
  struct Case {
    const char* path;
    bool browser;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Google\Chrome\Application\CHROME.EXE)", true},
      {R"(C:\Program Files\Mozilla Firefox\firefox.exe)", true},
      {"C:/Program Files/BraveSoftware/Brave-Browser/Application/brave.exe", true},
      {"msedge.exe", true},
      {"Opera_GX.exe", true},
      {"arc.exe", true},
      {R"(C:\x\browser.exe)", true},
      {"/usr/bin/vivaldi", true},
      {"/usr/lib/chromium/chromium", true},
      {"/usr/lib/firefox-esr/firefox-esr", true},
      {"/usr/bin/firefox", true},
      // A bare "chrome" is a browser once the Linux forms are accepted.
      {"/opt/google/chrome/chrome", true},
      {R"(C:\apps\mychrome.exe)", false},
      {R"(C:\apps\chrome.exe.bak)", false},
      {R"(C:\apps\chrome.exe\)", false},
      {"/usr/bin/", false},
      {"", false},
      {"/usr/bin/firefox-esr.exe", false},
      {"/usr/bin/code", false},
      {"/usr/bin/chrome-sandbox", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_browser_exe(c.path), c.browser) << c.path;
}

TEST(BrowserSite, HostFromAddress) {
  struct Case {
    const char* address;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Docs.Example.COM/path/page?q=1#top", "docs.example.com"},
      {"  http://example.org  ", "example.org"},
      {"HTTPS://example.org", "example.org"},
      {"example.com:8080/some/path", "example.com"},
      {"news.example.net", "news.example.net"},
      {"https://user:secret@Mail.Example.ORG.:8443/inbox", "mail.example.org"},
      {"https://a@b@host.example.com/", "host.example.com"},
      {"example.com?x=1", "example.com"},
      {"example.com#frag", "example.com"},
      {"ftp://files.example.com/", std::nullopt},
      {"chrome://settings", std::nullopt},
      {"file:///home/me/a.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"http://localhost/", std::nullopt},
      {"http://intranet:8080/", std::nullopt},
      {"localhost:3000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"missing value", std::nullopt},
      {"https://...", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_from_address(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace hesk::dictation
