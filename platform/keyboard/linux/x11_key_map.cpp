/*
 * Translates between X keysyms and virtual keys in both directions. Both directions draw on the
 * same list of pairs, kNamed: virtual_key_of_keysym scans it directly, while
 * keysyms_of_virtual_key reads a table filled from it on first use. Letters, digits and function
 * keys are not in that list; their ranges are computed in the Table constructor and again in
 * virtual_key_of_keysym, so a change to a range has to be made in both. A key without a
 * counterpart gives 0 one way and an empty span the other.
 */
#include "platform/keyboard/linux/x11_key_map.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <vector>

namespace hesk::platform::x11 {
namespace {

// virtual_key indexes the 256 rows of Table without a check, so it has to stay below 256.
struct Entry {
  std::uint32_t virtual_key;
  unsigned long keysym;
};

// Keysyms with no single virtual key of their own are left out. Where several keysyms share a
// virtual key, the first listed is the one typed for it.
constexpr Entry kNamed[] = {
    {8, XK_BackSpace},
    {9, XK_Tab},
    {9, XK_ISO_Left_Tab},
    {12, XK_Clear},
    {13, XK_Return},
    {19, XK_Pause},
    {20, XK_Caps_Lock},
    {27, XK_Escape},
    {32, XK_space},
    {33, XK_Prior},
    {34, XK_Next},
    {35, XK_End},
    {36, XK_Home},
    {37, XK_Left},
    {38, XK_Up},
    {39, XK_Right},
    {40, XK_Down},
    {41, XK_Select},
    {42, XK_Print},
    {43, XK_Execute},
    {44, XK_Sys_Req},
    {45, XK_Insert},
    {46, XK_Delete},
    {47, XK_Help},
    {91, XK_Super_L},
    {92, XK_Super_R},
    {93, XK_Menu},
    {96, XK_KP_0},
    {96, XK_KP_Insert},
    {97, XK_KP_1},
    {97, XK_KP_End},
    {98, XK_KP_2},
    {98, XK_KP_Down},
    {99, XK_KP_3},
    {99, XK_KP_Next},
    {100, XK_KP_4},
    {100, XK_KP_Left},
    {101, XK_KP_5},
    {101, XK_KP_Begin},
    {102, XK_KP_6},
    {102, XK_KP_Right},
    {103, XK_KP_7},
    {103, XK_KP_Home},
    {104, XK_KP_8},
    {104, XK_KP_Up},
    {105, XK_KP_9},
    {105, XK_KP_Prior},
    {106, XK_KP_Multiply},
    {107, XK_KP_Add},
    {108, XK_KP_Separator},
    {109, XK_KP_Subtract},
    {110, XK_KP_Decimal},
    {110, XK_KP_Delete},
    {111, XK_KP_Divide},
    {144, XK_Num_Lock},
    {145, XK_Scroll_Lock},
    {160, XK_Shift_L},
    {161, XK_Shift_R},
    {162, XK_Control_L},
    {163, XK_Control_R},
    {164, XK_Alt_L},
    {164, XK_Meta_L},
    {165, XK_Alt_R},
    {165, XK_ISO_Level3_Shift},
    {165, XK_Meta_R},
    {173, XF86XK_AudioMute},
    {174, XF86XK_AudioLowerVolume},
    {175, XF86XK_AudioRaiseVolume},
    {176, XF86XK_AudioNext},
    {177, XF86XK_AudioPrev},
    {178, XF86XK_AudioStop},
    {179, XF86XK_AudioPlay},
    {186, XK_semicolon},
    {187, XK_equal},
    {188, XK_comma},
    {189, XK_minus},
    {190, XK_period},
    {191, XK_slash},
    {192, XK_grave},
    {219, XK_bracketleft},
    {220, XK_backslash},
    {221, XK_bracketright},
    {222, XK_apostrophe},
    {226, XK_less},
};

// The generic modifiers, which no key event carries but the modifier probe is asked about.
constexpr unsigned long kShiftKeysyms[] = {XK_Shift_L, XK_Shift_R};
constexpr unsigned long kControlKeysyms[] = {XK_Control_L, XK_Control_R};
// The keysyms listed for 164 and 165 together, so either side answers for the generic Alt.
constexpr unsigned long kAltKeysyms[] = {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_ISO_Level3_Shift};

// One row per virtual key. Rows are filled in the order of kNamed, which keeps the preferred
// keysym at the front: row 9 holds XK_Tab, then XK_ISO_Left_Tab.
struct Table {
  std::array<std::vector<unsigned long>, 256> keysyms;
  Table() {
    for (std::uint32_t c = 0; c < 26; ++c) keysyms['A' + c].push_back(XK_a + c);
    for (std::uint32_t d = 0; d < 10; ++d) keysyms['0' + d].push_back(XK_0 + d);
    // F1 to F24 take rows 112 to 135.
    for (std::uint32_t f = 0; f < 24; ++f) keysyms[112 + f].push_back(XK_F1 + f);
    for (const Entry& e : kNamed) keysyms[e.virtual_key].push_back(e.keysym);
  }
};

// The table is never destroyed, so the spans handed out from it stay valid until the process ends.
const Table& table() {
  static const Table* t = new Table;
  return *t;
}

}  // namespace

std::uint32_t virtual_key_of_keysym(unsigned long keysym) {
  // For example XK_v lies 21 after XK_a, and 'A' + 21 is 86.
  if (keysym >= XK_a && keysym <= XK_z) return 'A' + static_cast<std::uint32_t>(keysym - XK_a);
  // The upper-case keysym is what a letter key reports with Shift or CapsLock applied.
  if (keysym >= XK_A && keysym <= XK_Z) return 'A' + static_cast<std::uint32_t>(keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return '0' + static_cast<std::uint32_t>(keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return 112 + static_cast<std::uint32_t>(keysym - XK_F1);
  for (const Entry& e : kNamed) {
    if (e.keysym == keysym) return e.virtual_key;
  }
  return 0;
}

std::span<const unsigned long> keysyms_of_virtual_key(std::uint32_t virtual_key) {
  // 16, 17 and 18 have no row in the table, so without these cases they would come back empty.
  switch (virtual_key) {
    case 16: return kShiftKeysyms;
    case 17: return kControlKeysyms;
    case 18: return kAltKeysyms;
    default: break;
  }
  if (virtual_key >= 256) return {};
  return table().keysyms[virtual_key];
}

}  // namespace hesk::platform::x11
