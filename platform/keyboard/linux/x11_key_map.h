#pragma once
// X keysyms and the virtual-key numbering the hook's rules use (Windows numbering). Letters map
// from their lower-case keysym, digits and punctuation from the unshifted keysym of their key, as
// a US layout places them.

#include <cstdint>
#include <span>

namespace hesk::platform::x11 {

// The virtual key of a keysym; 0 when it has none.
std::uint32_t virtual_key_of_keysym(unsigned long keysym);

// The keysyms that produce a virtual key, the preferred one first; empty when none does. The
// generic Shift, Control and Alt keys answer both sides' keysyms.
std::span<const unsigned long> keysyms_of_virtual_key(std::uint32_t virtual_key);

}  // namespace hesk::platform::x11
