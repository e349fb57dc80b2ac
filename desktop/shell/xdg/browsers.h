#pragma once
// Browsers by the application identifier their maker gives them, for the browser automation
// commands. Identifiers compare exactly: the table's letter case is the one the system reports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::shell {

struct BrowserEntry {
  std::string_view display_name;
  bool safari = false;  // the one browser that is driven its own way
  friend bool operator==(const BrowserEntry&, const BrowserEntry&) = default;
};

struct KnownBrowser {
  std::string identifier;
  BrowserEntry entry;
  friend bool operator==(const KnownBrowser&, const KnownBrowser&) = default;
};

// The table entry of `identifier`; none for an identifier it does not hold.
std::optional<BrowserEntry> browser_for_identifier(std::string_view identifier);

// The first identifier, in order, that has an entry; the ones before it are dropped.
std::optional<KnownBrowser> first_known_browser(std::vector<std::string> identifiers);

}  // namespace hesk::shell
