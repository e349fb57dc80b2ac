#pragma once
// Devanagari transcripts turned into the informal Latin spelling people type in chat
// (namste, bhaarat). Everything that is not Devanagari is left as it is.

#include <string>
#include <string_view>

namespace hesk::core {

// True when some character lies in U+0900..U+097F.
bool contains_devanagari(std::string_view text);

// Romanises the Devanagari in `text`. Bytes that are not valid UTF-8 are copied unchanged.
std::string romanize_devanagari(std::string_view text);

}  // namespace hesk::core
