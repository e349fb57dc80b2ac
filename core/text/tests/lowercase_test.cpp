/*
 * Checks to_lower on whole strings and then the single-character functions against known code
 * points. The string table covers plain mappings, growth to two code points, the choice between
 * the two small sigmas, and bytes that are not UTF-8.
 */
#include "core/text/lowercase.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::core::text {
namespace {

TEST(Lowercase, MapsTextAsFullUnicodeLowerCasing) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The literals with invalid bytes are split because B is a hex digit and would be read as part
  // of the \xFF escape. In "ΑΣ'Α" the sigma stays non-final, since the search after it skips the
  // apostrophe and meets a letter.
  const Case cases[] = {
      {"ascii", "Nothing SPOKEN 429", "nothing spoken 429"},
      {"latin-1 and extended", "ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"cyrillic", "ПРИВЕТ", "привет"},
      {"dotted capital i grows a combining dot", "İstanbul", "i\u0307stanbul"},
      {"kelvin and ohm signs", "\u212A\u2126", "k\u03C9"},
      {"deseret beyond the basic plane", "\U00010400", "\U00010428"},
      {"already lower stays", "ß ǆ", "ß ǆ"},
      {"titlecase digraph", "ǅ", "ǆ"},
      {"final sigma at word end", "ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},
      {"sigma inside a word is not final", "ΣΟΦΟΣ", "σοφος"},
      {"lone sigma is not final", "Σ", "σ"},
      {"sigma after space is not final", "A Σ", "a σ"},
      {"case-ignorable between letter and sigma", "Α'Σ", "α'ς"},
      {"case-ignorable then letter after sigma", "ΑΣ'Α", "ασ'α"},
      {"invalid bytes are kept",
       std::string("A\xFF"
                   "B\xC3",
                   4),
       std::string("a\xFF"
                   "b\xC3",
                   4)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.name;
}

TEST(Lowercase, PropertiesComeFromTheTables) {
  EXPECT_EQ(simple_lower(U'Σ'), U'σ');
  // Here the result is "i" alone; the "İstanbul" row above expects the dot as well.
  EXPECT_EQ(simple_lower(U'\u0130'), U'i');
  EXPECT_EQ(simple_lower(U'7'), U'7');
  EXPECT_TRUE(is_cased(U'a'));
  EXPECT_TRUE(is_cased(U'\u02B0'));  // a modifier letter that is cased
  EXPECT_FALSE(is_cased(U'1'));
  EXPECT_TRUE(is_case_ignorable(U'\''));
  // A combining accent must not end the word when the surroundings of a sigma are examined.
  EXPECT_TRUE(is_case_ignorable(U'\u0301'));
  EXPECT_FALSE(is_case_ignorable(U'a'));
}

}  // namespace
}  // namespace hesk::core::text
