#include "list_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

constexpr char kSaveAs[] =
    "; save it as UTF-8 (Notepad: Save As, Encoding UTF-8; PowerShell: "
    "Set-Content -Encoding utf8, or Out-File -Encoding ascii)";

// Each way a list is saved, as the bytes on the disk and the text read.
TEST(DecodeListTextTest, EveryEncodingAListIsSavedInReadsAsUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ASCII", "a 1.2.3.4 5 6\n", "a 1.2.3.4 5 6\n"},
      {"UTF-8", "caf\xC3\xA9 1 2 3", "caf\xC3\xA9 1 2 3"},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" "a 1 2 3\r\n", "a 1 2 3\r\n"},
      {"only the mark", "\xEF\xBB\xBF", ""},
      {"a mark later is kept", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {"empty", "", ""},
      {"UTF-16 LE", "\xFF\xFE" "a\0 \0" "5\0\r\0\n\0"s, "a 5\r\n"},
      {"UTF-16 BE", "\xFE\xFF" "\0a\0 \0" "5\0\n"s, "a 5\n"},
      {"UTF-16 LE, only the mark", "\xFF\xFE", ""},
      // U+00E9, U+20AC and U+1F600 (a surrogate pair), in both orders.
      {"UTF-16 LE beyond ASCII", "\xFF\xFE\xE9\0\xAC\x20\x3D\xD8\x00\xDE"s,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UTF-16 BE beyond ASCII", "\xFE\xFF\0\xE9\x20\xAC\xD8\x3D\xDE\x00"s,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UTF-16 with a NUL", "\xFF\xFE" "a\0\0\0b\0"s, "a\0b"s},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    EXPECT_EQ(DecodeListText(&bytes), "") << c.what;
    EXPECT_EQ(bytes, c.text) << c.what;
  }
}

// A file that breaks the encoding its mark claims, or is in one a list is
// never read in, gets one line naming the encoding and how to save it.
TEST(DecodeListTextTest, BrokenOrUnreadEncodingsAreRefusedSayingHowToSave) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"an odd last byte", "\xFF\xFE" "a\0b"s, "UTF-16 LE text broken at byte 4"},
      {"a lone low half", "\xFF\xFE" "a\0\x00\xDC"s, "UTF-16 LE text broken at byte 4"},
      {"a high half at the end", "\xFE\xFF\xD8\x3D"s, "UTF-16 BE text broken at byte 2"},
      {"a high half before no low one", "\xFE\xFF\xD8\x3D\0a"s, "UTF-16 BE text broken at byte 2"},
      {"a high half and half a unit", "\xFF\xFE\x3D\xD8\x00"s, "UTF-16 LE text broken at byte 2"},
      {"UTF-32 LE", "\xFF\xFE\0\0a\0\0\0"s, "UTF-32 text, which a device list may not be"},
      {"UTF-32 BE", "\0\0\xFE\xFF\0\0\0a"s, "UTF-32 text, which a device list may not be"},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    EXPECT_EQ(DecodeListText(&bytes), c.why + kSaveAs) << c.what;
  }
}

}  // namespace
