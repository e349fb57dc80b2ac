#pragma once

namespace hesk::core {

// Characters with the Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t c);

}  // namespace hesk::core
