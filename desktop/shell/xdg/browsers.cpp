/*
 * Looks application identifiers up in a fixed table by scanning it in order, either for one
 * identifier or for the first match in a list.
 */
#include "desktop/shell/xdg/browsers.h"

#include <array>
#include <utility>

namespace hesk::shell {
namespace {

struct Row {
  std::string_view identifier;
  BrowserEntry entry;
};

// The size must equal the number of rows: a surplus row does not compile, while a missing one
// leaves a blank row that an empty identifier would match.
constexpr std::array<Row, 14> kBrowserIdentifiers{{
    {"com.google.Chrome", {"Google Chrome", false}},
    {"com.google.Chrome.canary", {"Google Chrome Canary", false}},
    {"com.brave.Browser", {"Brave Browser", false}},
    {"com.brave.Browser.beta", {"Brave Browser Beta", false}},
    {"com.microsoft.edgemac", {"Microsoft Edge", false}},
    {"com.vivaldi.Vivaldi", {"Vivaldi", false}},
    {"org.chromium.Chromium", {"Chromium", false}},
    {"company.thebrowser.Browser", {"Arc", false}},
    {"company.thebrowser.dia", {"Dia", false}},
    {"com.browseros.BrowserOS", {"BrowserOS", false}},
    {"at.studio.AsideBrowser", {"Aside", false}},
    {"com.operasoftware.Opera", {"Opera", false}},
    {"com.operasoftware.OperaGX", {"Opera GX", false}},
    {"com.apple.Safari", {"Safari", true}},
}};

}  // namespace

std::optional<BrowserEntry> browser_for_identifier(std::string_view identifier) {
  for (const Row& row : kBrowserIdentifiers) {
    if (row.identifier == identifier) return row.entry;
  }
  return std::nullopt;
}

std::optional<KnownBrowser> first_known_browser(std::vector<std::string> identifiers) {
  for (std::string& identifier : identifiers) {
    // The lookup comes before the move, and the entry's name points at a literal of the table, so
    // it stays valid once the identifier has moved.
    if (auto entry = browser_for_identifier(identifier)) return KnownBrowser{std::move(identifier), *entry};
  }
  return std::nullopt;
}

}  // namespace hesk::shell
