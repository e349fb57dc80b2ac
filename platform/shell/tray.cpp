/*
 * Finds a clickable menu entry by id, depth first, so the first match in menu order wins if an id
 * repeats.
 */
#include "platform/shell/tray.h"

namespace hesk::platform {
namespace {

const MenuEntry* find_in(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const MenuEntry& entry : entries) {
    if (entry.kind == MenuEntry::Kind::submenu) {
      // A submenu without a match leaves its later siblings to be searched.
      if (const MenuEntry* found = find_in(entry.children, id)) return found;
    } else if (entry.kind != MenuEntry::Kind::separator && entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

const MenuEntry* Menu::find(std::string_view id) const { return find_in(entries, id); }

}  // namespace hesk::platform
