#pragma once
// Text made comparable across the typographic changes an editor makes on its own: the edit
// watcher compares what was pasted with what the field holds later, and smart quotes or
// collapsed spaces are not the user's edits.

#include <string>
#include <string_view>

namespace hesk::shell {

// Runs of Unicode white space (the no-break space included) become one space and the ends are
// trimmed; then curly double and single quotes become straight ones, em and en dashes a
// hyphen-minus and the ellipsis three full stops.
std::string normalize_typography(std::string_view text);

}  // namespace hesk::shell
