// What a terminal is shown in place of device bytes.
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(VisibleTextTest, EscapesWhatATerminalCouldObeyAndNothingElse) {
  struct Case {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"RXR 1.0.0 ~!{}\\", "RXR 1.0.0 ~!{}\\"},
      {"", ""},
      // C0 controls, the tab among them, and DEL.
      {"\r\n\t", "\\r\\n\\t"},
      {"\0\x01\x1b\x1f\x7f"s, "\\x00\\x01\\x1b\\x1f\\x7f"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      // C1 controls as raw bytes and as UTF-8 code points.
      {"\x80\x9b\x9f", "\\x80\\x9b\\x9f"},
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
      // Valid UTF-8 passes: U+00A0 upward, three- and four-byte forms.
      {"23.5 \xc2\xb0"
       "C",
       "23.5 \xc2\xb0"
       "C"},
      {"\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
      // Not UTF-8: lone and cut sequences, overlong forms, surrogates, beyond U+10FFFF.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc3(", "\\xc3("},
      {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleText(c.bytes), c.shown) << testing::PrintToString(c.bytes);
  }
}

TEST(VisibleTextTest, TheAsciiFormTellsEveryByteApart) {
  struct Case {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"$aRXR#A2\r\0"s, "$aRXR#A2\\r\\0"},
      {"a\\b\n\x01\xFF"s, "a\\\\b\\n\\x01\\xFF"},
      {"\t\x7f\x1b\x9b", "\\x09\\x7F\\x1B\\x9B"},
      // Valid UTF-8 is bytes like any other.
      {"23.5 \xc2\xb0"
       "C",
       "23.5 \\xC2\\xB0C"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleText(c.bytes, VisibleForm::kAscii), c.shown)
        << testing::PrintToString(c.bytes);
  }
}

TEST(VisibleTextTest, ALimitEndsTheTextWithTheWholeSize) {
  struct Case {
    std::string bytes;
    VisibleForm form;
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {std::string(10, 'x'), VisibleForm::kAscii, 4, "xxxx... (10 bytes)"},
      {std::string(4, 'x'), VisibleForm::kAscii, 4, "xxxx"},      // nothing left to note
      {"\r\r\r", VisibleForm::kAscii, 3, "\\r\\r... (3 bytes)"},  // never within an escape
      {"\xe2\x82\xac\xe2\x82\xac", VisibleForm::kTerminal, 2, "\xe2\x82\xac... (6 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleText(c.bytes, c.form, c.limit), c.shown) << testing::PrintToString(c.bytes);
  }
}

TEST(FitToColumnsTest, CutsBetweenCharactersWithinTheColumns) {
  struct Case {
    std::string text;
    int columns;
    std::string fitted;
  } cases[] = {
      {"waiting", 10, "waiting"},
      {"waiting", 7, "waiting"},
      {"waiting", 4, "wait"},
      {"waiting", 0, ""},
      {"", 5, ""},
      // Beyond ASCII a character may take two columns, and is never split.
      {"23.5 \xc2\xb0"
       "C",
       7, "23.5 \xc2\xb0"},
      {"23.5 \xc2\xb0"
       "C",
       6, "23.5 "},
      {"\xe2\x82\xac\xe2\x82\xac", 3, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80x", 2, "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitToColumns(c.text, c.columns), c.fitted)
        << testing::PrintToString(c.text) << " in " << c.columns;
  }
}

TEST(CharactersLengthTest, ACutByCharactersNeverSplitsOne) {
  struct Case {
    std::string bytes;
    std::size_t count;
    std::size_t length;
  } cases[] = {
      {"abc", 2, 2},
      {"abc", 5, 3},
      {"\xc3\xa9t\xc3\xa9", 1, 2},  // "été": one character of two bytes
      {"a\xe2\x82\xac"
       "b",
       2, 4},                       // the euro sign is three bytes
      {"\xf0\x9f\x94\x94!", 1, 4},  // a bell emoji, four
      {"\xff\xfe", 1, 1},           // not UTF-8: a byte each
      {"\xe2\x82", 1, 1},           // a sequence cut short: a byte each
      {"\xc0\xaf", 1, 1},           // an overlong form is no character
      {"", 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CharactersLength(c.bytes, c.count), c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(EscapeInvalidUtf8Test, EscapesOnlyWhatIsNotUtf8) {
  struct Case {
    std::string bytes;
    std::string escaped;
  } cases[] = {
      {"", ""},
      // Controls and valid UTF-8 pass: the caller escapes what its format asks.
      {"\r\n\t\x1b\x7f\\\"", "\r\n\t\x1b\x7f\\\""},
      {"\xc2\x9b\xc2\xb0\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc2\x9b\xc2\xb0\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\0b"s, "a\0b"s},
      // Lone, cut and overlong sequences, surrogates, beyond U+10FFFF: byte by byte.
      {"\xff\xfe", "\\xff\\xfe"},
      {"ok\xc3", "ok\\xc3"},
      {"\xe2\x82(", "\\xe2\\x82("},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeInvalidUtf8(c.bytes), c.escaped) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
