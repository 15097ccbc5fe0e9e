#include "input_line.h"

LineStatus ReadInputLine(std::FILE* input, LineBuffer& line, std::size_t* length) {
  constexpr std::size_t kRoom = sizeof(LineBuffer) - 1;
  std::size_t count = 0;
  bool overflow = false;
  bool hasNul = false;
  int c;
  while ((c = std::getc(input)) != EOF && c != '\n') {
    if (c == '\0') hasNul = true;
    if (count < kRoom) {
      line[count++] = static_cast<char>(c);
    } else {
      overflow = true;
    }
  }
  if (c == EOF && count == 0 && !overflow) {
    line[0] = '\0';
    *length = 0;
    return LineStatus::kEnd;
  }
  // Only a carriage return right before the line feed is part of the line end.
  if (c == '\n' && !overflow && count > 0 && line[count - 1] == '\r') --count;
  line[count] = '\0';
  *length = count;
  if (overflow || count > kMaxLineLength) return LineStatus::kTooLong;
  if (hasNul) return LineStatus::kHasNul;
  return LineStatus::kLine;
}
