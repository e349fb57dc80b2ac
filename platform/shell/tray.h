#pragma once
// The program's icon in the notification area, known by id, with a context menu that is always
// replaced as a whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base/result.h"

namespace hesk::platform {

// An icon as decoded pixels: width × height RGBA, four bytes a pixel, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Icon&, const Icon&) = default;
};

// One line of a menu. Clicks carry the item's id; separators and submenu headers have none.
struct MenuEntry {
  enum class Kind { item, check_item, separator, submenu };

  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return MenuEntry{Kind::item, std::move(id), std::move(text), enabled, false, {}};
  }
  static MenuEntry check_item(std::string id, std::string text, bool checked, bool enabled = true) {
    return MenuEntry{Kind::check_item, std::move(id), std::move(text), enabled, checked, {}};
  }
  static MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, true, false, {}}; }
  static MenuEntry submenu(std::string text, std::vector<MenuEntry> children, bool enabled = true) {
    return MenuEntry{Kind::submenu, {}, std::move(text), enabled, false, std::move(children)};
  }

  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;             // check items only
  std::vector<MenuEntry> children;  // submenus only
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct Menu {
  std::vector<MenuEntry> entries;

  Menu& item(std::string id, std::string text, bool enabled = true) {
    entries.push_back(MenuEntry::item(std::move(id), std::move(text), enabled));
    return *this;
  }
  Menu& separator() {
    entries.push_back(MenuEntry::separator());
    return *this;
  }
  // The clickable entry with this id, searched through submenus too; null when there is none.
  const MenuEntry* find(std::string_view id) const;

  friend bool operator==(const Menu&, const Menu&) = default;
};

// Called with the id of the clicked menu item.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

struct TrayBuilder {
  std::string id;
  std::string title;  // shown beside the icon only where the platform shows tray titles
  std::string tooltip;
  std::optional<Icon> icon;  // none: the tray is built without an icon
  Menu menu;
  TrayMenuHandler on_menu_click;  // runs on the shell's event-loop thread
};

class Tray {
 public:
  virtual ~Tray() = default;

  virtual const std::string& id() const = 0;
  virtual support::Result<void> set_title(std::string title) = 0;
  virtual support::Result<void> set_tooltip(std::string tooltip) = 0;
  // Replaces the whole menu; on failure the previous menu stays.
  virtual support::Result<void> set_menu(Menu menu) = 0;
};

}  // namespace hesk::platform
