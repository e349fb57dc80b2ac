/*
 * Checks the two directions of the key map against fixed pairs and against each other: one
 * function turns an X keysym into a Windows virtual-key number, the other lists the keysyms for
 * such a number. The tests pin known pairs, then walk the numbers 0 to 255 for round trips, then
 * cover shifted letters and inputs that map to nothing. No test opens a display.
 */
#include "platform/keyboard/linux/x11_key_map.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace hesk::platform::x11 {
namespace {

TEST(X11KeyMap, MapsTheHookKeysBothWays) {
  struct Case {
    std::uint32_t vk;
    unsigned long keysym;  // the keysym typed for the key
  } cases[] = {
      {'A', XK_a},         {'V', XK_v},          {'Z', XK_z},         {'0', XK_0},         {'5', XK_5},
      {32, XK_space},      {20, XK_Caps_Lock},   {13, XK_Return},     {112, XK_F1},        {135, XK_F24},
      {160, XK_Shift_L},   {161, XK_Shift_R},    {162, XK_Control_L}, {163, XK_Control_R}, {164, XK_Alt_L},
      {165, XK_Alt_R},     {91, XK_Super_L},     {92, XK_Super_R},    {190, XK_period},    {191, XK_slash},
      {186, XK_semicolon}, {222, XK_apostrophe}, {96, XK_KP_0},       {46, XK_Delete},     {144, XK_Num_Lock},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(virtual_key_of_keysym(c.keysym), c.vk) << c.vk;
    auto keysyms = keysyms_of_virtual_key(c.vk);
    ASSERT_FALSE(keysyms.empty()) << c.vk;
    // The list may hold further keysyms, but the one typed for the key has to come first.
    EXPECT_EQ(keysyms.front(), c.keysym) << c.vk;
  }
}

TEST(X11KeyMap, EveryListedKeysymMapsBackToItsKey) {
  // A number without keysyms gives an empty list, so the inner loop skips it.
  for (std::uint32_t vk = 0; vk < 256; ++vk) {
    for (unsigned long keysym : keysyms_of_virtual_key(vk)) {
      const std::uint32_t back = virtual_key_of_keysym(keysym);
      // The generic modifiers list both sides' keys, which report their sided keys.
      if (vk == 16) {
        EXPECT_TRUE(back == 160 || back == 161) << keysym;
      } else if (vk == 17) {
        EXPECT_TRUE(back == 162 || back == 163) << keysym;
      } else if (vk == 18) {
        EXPECT_TRUE(back == 164 || back == 165) << keysym;
      } else {
        EXPECT_EQ(back, vk) << "keysym " << keysym;
      }
    }
  }
}

TEST(X11KeyMap, ShiftedLettersAndUnknownKeysyms) {
  EXPECT_EQ(virtual_key_of_keysym(XK_V), 86u);
  EXPECT_EQ(virtual_key_of_keysym(XK_ISO_Level3_Shift), 165u);
  // Characters without a key of their own, and keysyms of nothing.
  EXPECT_EQ(virtual_key_of_keysym(XK_udiaeresis), 0u);
  EXPECT_EQ(virtual_key_of_keysym(0x1002713), 0u);
  EXPECT_EQ(virtual_key_of_keysym(0), 0u);
  EXPECT_TRUE(keysyms_of_virtual_key(0).empty());
  // A number past 255 has to give an empty list as well.
  EXPECT_TRUE(keysyms_of_virtual_key(300).empty());
  auto alt = keysyms_of_virtual_key(18);
  EXPECT_NE(std::find(alt.begin(), alt.end(), XK_Alt_R), alt.end());
}

}  // namespace
}  // namespace hesk::platform::x11
