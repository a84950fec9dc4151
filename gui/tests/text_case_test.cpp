#include <gtest/gtest.h>

#include "zorvik/gui/text_case.hpp"

namespace zorvik {
namespace {

TEST(UnicodeUpperCase, MapsEveryScriptAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"hover", "HOVER"},
      {"drüber", "DRÜBER"},
      {"straße", "STRASSE"},                        // one letter becomes two
      {"ﬁn", "FIN"},                                // a ligature becomes two letters
      {"ελληνικός", "ΕΛΛΗΝΙΚΌΣ"},                   // final sigma too
      {"перо", "ПЕРО"},
      {"istanbul", "ISTANBUL"},                     // the same in every locale: no dotted İ
      {"⚡ move 42", "⚡ MOVE 42"},                  // what has no case stays
      {"", ""},
      {std::string("a\0b", 3), std::string("A\0B", 3)},
      {"\xff", "\xEF\xBF\xBD"},                     // a byte that never starts a character
      {"ab\xC3", "AB\xEF\xBF\xBD"},                 // cut off after the first byte of ü
      {"x\xE2\x9A", "X\xEF\xBF\xBD"},               // cut off inside ⚡: one replacement
      {"\xC0\xAFz", "\xEF\xBF\xBD\xEF\xBF\xBDZ"},   // an overlong '/': each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_upper_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorvik
