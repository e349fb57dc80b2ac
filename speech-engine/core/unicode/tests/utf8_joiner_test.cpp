/*
 * Checks that Utf8Joiner turns a byte stream cut at arbitrary places into well-formed UTF-8. Each
 * case lists what every push and the closing finish must return, then feeds the same bytes in one
 * push to show that the cuts do not change the text.
 */
#include "speech-engine/core/unicode/utf8_joiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transcribe::unicode {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Joiner, HoldsACutCharacterForTheNextPieceAndReplacesWhatCanNeverBeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> pushed;  // what each push gives back
    std::string finished;             // what finish gives back
  };
  // A valid but incomplete start is replaced as one unit, so E4 B8 before "z" gives one U+FFFD. In
  // E0 80 80 the first 80 already cannot follow E0, so the lead and both stray bytes give one
  // each, three in all.
  const Case cases[] = {
      {"whole characters pass", {"a\xC3\xA9", "\xE4\xB8\xAD"}, {"a\xC3\xA9", "\xE4\xB8\xAD"}, ""},
      {"two bytes over two pieces", {"x\xC3", "\xA9y"}, {"x", "\xC3\xA9y"}, ""},
      {"four bytes over three pieces", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
      {"a cut last character", {"ab\xE4\xB8"}, {"ab"}, kFffd},
      {"a lead broken by the next byte", {"\xC3", "a"}, {"", kFffd + "a"}, ""},
      {"a stray continuation byte", {"\x80z"}, {kFffd + "z"}, ""},
      {"bytes that start nothing", {"\xC0\xC1\xF5\xFF"}, {kFffd + kFffd + kFffd + kFffd}, ""},
      {"an overlong form", {"\xE0\x80\x80"}, {kFffd + kFffd + kFffd}, ""},
      {"a surrogate", {"\xED\xA0\x80"}, {kFffd + kFffd + kFffd}, ""},
      {"past U+10FFFF", {"\xF4\x90\x80\x80"}, {kFffd + kFffd + kFffd + kFffd}, ""},
      {"the largest character", {"\xF4\x8F\xBF", "\xBF"}, {"", "\xF4\x8F\xBF\xBF"}, ""},
      {"a broken three-byte start is one replacement", {"\xE4\xB8z"}, {kFffd + "z"}, ""},
      {"nothing", {""}, {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Joiner joiner;
    std::vector<std::string> pushed;
    std::string all;
    for (const std::string& piece : c.pieces) {
      pushed.push_back(joiner.push(piece));
      all += piece;
    }
    EXPECT_EQ(pushed, c.pushed);
    EXPECT_EQ(joiner.finish(), c.finished);
    // The second call must return nothing; a cut character left in place would be replaced twice.
    EXPECT_EQ(joiner.finish(), "") << "finish leaves nothing held";
    // However the bytes are cut into pieces, the text is the same.
    std::string joined;
    for (const std::string& text : c.pushed) joined += text;
    // A fresh joiner keeps state from the piecewise run out of the comparison.
    Utf8Joiner whole;
    std::string at_once = whole.push(all);
    at_once += whole.finish();
    EXPECT_EQ(at_once, joined + c.finished);
  }
}

}  // namespace
}  // namespace transcribe::unicode
