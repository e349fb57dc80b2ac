/*
 * Turns menus, geometry, monitors and window properties into one-line text. The overloads build on
 * one another: a monitor uses those for position and size, and a menu recurses through its
 * submenus. The output has a fixed order, so equal values give equal text that can be compared as
 * a whole.
 */
#include "platform/shell/fake/describe.h"

#include <fmt/format.h>

#include <variant>

#include "support/base/text.h"

namespace hesk::platform::fake {
namespace {

// Appends to out instead of returning a string, so nested levels write into the same line. An
// empty list gives "[]".
void describe_entries(const std::vector<MenuEntry>& entries, std::string& out) {
  out += '[';
  bool first = true;
  for (const MenuEntry& entry : entries) {
    if (!first) out += ", ";
    first = false;
    switch (entry.kind) {
      // The continue statements in this switch go on to the next entry of the loop.
      case MenuEntry::Kind::separator: out += '-'; continue;
      case MenuEntry::Kind::submenu:
        // A submenu shows no id, only its quoted text and then its children in their own brackets.
        out += support::debug_quote(entry.text);
        if (!entry.enabled) out += " disabled";
        out += ' ';
        describe_entries(entry.children, out);
        continue;
      case MenuEntry::Kind::item:
      case MenuEntry::Kind::check_item:
        out += entry.id + ' ' + support::debug_quote(entry.text);
        if (entry.kind == MenuEntry::Kind::check_item) out += entry.checked ? " checked" : " unchecked";
        if (!entry.enabled) out += " disabled";
        continue;
    }
  }
  out += ']';
}

// Writes nothing for an ordinary value. With ordinary true and value false, the name "visible"
// gives " -visible"; with the two swapped it gives " +visible".
void flag(std::string& out, const char* name, bool value, bool ordinary) {
  if (value != ordinary) out += fmt::format(" {}{}", value ? '+' : '-', name);
}

}  // namespace

std::string describe(const Menu& menu) {
  std::string out;
  describe_entries(menu.entries, out);
  return out;
}

std::string describe(const Position& position) {
  if (const auto* logical = std::get_if<LogicalPosition>(&position)) {
    return fmt::format("logical({}, {})", logical->x, logical->y);
  }
  const auto& physical = std::get<PhysicalPosition>(position);
  return fmt::format("physical({}, {})", physical.x, physical.y);
}

std::string describe(const Size& size) {
  if (const auto* logical = std::get_if<LogicalSize>(&size)) {
    return fmt::format("logical({}x{})", logical->width, logical->height);
  }
  const auto& physical = std::get<PhysicalSize>(size);
  return fmt::format("physical({}x{})", physical.width, physical.height);
}

std::string describe(const Monitor& monitor) {
  // Wrapping the two fields in the variant types selects the overloads above, so the text says
  // whether the numbers are logical or physical.
  return fmt::format("{} at {} {} scale {}", monitor.name ? support::debug_quote(*monitor.name) : "unnamed",
                     describe(Position{monitor.position}), describe(Size{monitor.size}), monitor.scale_factor);
}

std::string describe(const WindowProperties& p) {
  // Default-constructed properties are the yardstick for the flags, so changing a default in
  // WindowProperties changes which flags appear in the text.
  const WindowProperties ordinary;
  std::string out = p.url + ' ' + support::debug_quote(p.title);
  if (p.inner_size) out += fmt::format(" size={}x{}", p.inner_size->width, p.inner_size->height);
  if (p.position) out += fmt::format(" at=({}, {})", p.position->x, p.position->y);
  if (p.min_inner_size) {
    out += fmt::format(" min={}x{}", p.min_inner_size->width, p.min_inner_size->height);
  }
  flag(out, "resizable", p.resizable, ordinary.resizable);
  flag(out, "decorations", p.decorations, ordinary.decorations);
  flag(out, "shadow", p.shadow, ordinary.shadow);
  flag(out, "transparent", p.transparent, ordinary.transparent);
  flag(out, "always_on_top", p.always_on_top, ordinary.always_on_top);
  flag(out, "all_workspaces", p.visible_on_all_workspaces, ordinary.visible_on_all_workspaces);
  flag(out, "skip_taskbar", p.skip_taskbar, ordinary.skip_taskbar);
  flag(out, "focused", p.focused, ordinary.focused);
  flag(out, "visible", p.visible, ordinary.visible);
  return out;
}

}  // namespace hesk::platform::fake
