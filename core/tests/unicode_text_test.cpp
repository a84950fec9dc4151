/*
 * Checks trim_and_lower on UTF-8 text. Unicode white space is cut at both ends only, letters are
 * lowered beyond ASCII, and malformed input gives no value.
 */
#include "unicode_text.hpp"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(UnicodeText, TrimsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // U+200B is not white space here and stays in place. Text made only of white space becomes
  // empty.
  for (const Case& c : {Case{"  a b  ", "a b"}, Case{"\t\v\f\r\n x", "x"}, Case{"\u0085x\u00A0", "x"},
                        Case{"\u1680\u2000\u200Ax\u2028\u2029\u202F\u205F\u3000", "x"},
                        Case{"\u200Bx", "\u200Bx"}, Case{"   ", ""}, Case{"", ""}}) {
    EXPECT_EQ(trim_and_lower(c.in), std::string(c.out)) << c.in;
  }
}

TEST(UnicodeText, LowerCasesBeyondAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  // İ lowers to two code points, i and U+0307. Signs such as × and CJK characters pass unchanged.
  for (const Case& c : {Case{"ABCxyz", "abcxyz"}, Case{"ÀÉÎÕÜÞ×", "àéîõüþ×"}, Case{"ĀĹŽŸ", "āĺžÿ"},
                        Case{"ΑΣΩΆΏ", "ασωάώ"}, Case{"ЁЖЯѢ", "ёжяѣ"}, Case{"ԱՖ", "աֆ"},
                        Case{"ẞḀỲ", "ßḁỳ"}, Case{"ＡＺ", "ａｚ"}, Case{"\u212A\u212B\u2126", "kåω"},
                        Case{"İ", "i\u0307"}, Case{"日本", "日本"}}) {
    EXPECT_EQ(trim_and_lower(c.in), std::string(c.out)) << c.in;
  }
}

TEST(UnicodeText, RejectsMalformedUtf8) {
  // The inputs are a lone 0xFF, a cut two-byte sequence, an overlong form, a surrogate, a code
  // point past U+10FFFF and a cut three-byte sequence.
  for (const char* bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(trim_and_lower(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zorvik
