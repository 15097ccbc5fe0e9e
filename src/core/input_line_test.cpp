/*
 * Checks how ReadInputLine splits a stream into lines and reports those it cannot hand over. Each
 * table case gives raw bytes, Lines plays them through a temporary file until the end status, and
 * the resulting list of strings is compared whole, so a missing, extra or misordered result fails
 * the case.
 */
#include "input_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Every ReadInputLine result for `input`, up to and with the end: "line:TEXT",
// "too long", "has NUL" or "end".
std::vector<std::string> Lines(const std::string& input) {
  // A real file, in binary mode (tmpfile's), so that every byte reads back as written.
  std::FILE* file = std::tmpfile();
  // This result matches no case's list, so without a temporary file the test fails instead of
  // passing unrun.
  if (file == nullptr) return {"no tmpfile"};
  std::fwrite(input.data(), 1, input.size(), file);
  // Going from writing to reading on one stream needs a reposition, and reading must start at the
  // first byte.
  std::rewind(file);
  std::vector<std::string> results;
  LineBuffer line;
  std::size_t length = 0;
  for (;;) {
    LineStatus status = ReadInputLine(file, line, &length);
    if (status == LineStatus::kEnd) break;
    // Built from the length, not up to a NUL, so a wrong length shows in the result.
    if (status == LineStatus::kLine) results.push_back("line:" + std::string(line, length));
    if (status == LineStatus::kTooLong) results.push_back("too long");
    if (status == LineStatus::kHasNul) results.push_back("has NUL");
  }
  std::fclose(file);
  results.push_back("end");
  return results;
}

// The limit counts text without its line end: 999 characters plus "\r\n" pass, 1000 do not.
TEST(ReadInputLineTest, LinesTheirEndsAndTheLinesThatCannotBeUsed) {
  const std::string longest(999, 'y'), tooLong(1000, 'x');
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> results;
  } cases[] = {
      {"nothing", "", {"end"}},
      {"lines", "RXR\nSYR\n", {"line:RXR", "line:SYR", "end"}},
      {"a last line without a line feed", "RXR\nSYR", {"line:RXR", "line:SYR", "end"}},
      {"empty lines", "\n\r\n", {"line:", "line:", "end"}},
      {"a carriage return right before the line feed only",
       "a\r\nb\rc\nd\r\r\ne\r",
       {"line:a", "line:b\rc", "line:d\r", "line:e\r", "end"}},
      {"the longest line, with either line end",
       longest + "\n" + longest + "\r\n" + longest,
       {"line:" + longest, "line:" + longest, "line:" + longest, "end"}},
      {"overlong lines, consumed whole",
       tooLong + "\n" + tooLong + "\r\n" + std::string(5000, 'z') + "\nnext\n" + tooLong,
       {"too long", "too long", "too long", "line:next", "too long", "end"}},
      {"a NUL byte anywhere, the line consumed whole",
       "a\0b\n\0\nok\nend\0"s,
       {"has NUL", "has NUL", "line:ok", "has NUL", "end"}},
      {"an overlong line with a NUL is too long",
       "\0"s + tooLong + "\nok\n",
       {"too long", "line:ok", "end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.input), c.results) << c.what;
}

}  // namespace
