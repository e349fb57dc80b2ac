#pragma once
// Text made of byte pieces, as decoded tokens give it: a piece may hold half a character (a
// byte-level or byte-fallback token), or bytes that never form one. Every string the engine
// hands out is UTF-8, so a character cut between pieces is held back until the next piece
// completes it, and whatever can never be a character becomes U+FFFD.

#include <string>
#include <string_view>

namespace transcribe::unicode {

class Utf8Joiner {
 public:
  // Appends `bytes` to what is held back and returns the text that is now complete: every
  // well-formed character, and one U+FFFD for each ill-formed part (a byte that starts no
  // character, or the start of one that the next byte breaks). A character that the next
  // piece may still complete is held back.
  std::string push(std::string_view bytes);

  // What is still held back, as U+FFFD (it can never be completed now); afterwards nothing is.
  std::string finish();

 private:
  std::string held_;
};

}  // namespace transcribe::unicode
