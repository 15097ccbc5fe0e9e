// Fuzzes console input: any bytes, read line by line as the prompts read
// them, and every usable line through to the frame it would send.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frame_protocol.h"
#include "input_line.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::FILE* input = fmemopen(bytes.data(), bytes.size(), "r");
  Check(input != nullptr, "fmemopen");

  // The lines as an operator typed them: split at line feeds, one carriage
  // return before a line feed dropped, a last line without one kept.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    bool terminated = end != std::string::npos;
    std::string line = bytes.substr(start, terminated ? end - start : std::string::npos);
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = terminated ? end + 1 : bytes.size();
  }

  char letter = static_cast<char>('a' + data[0] % 26);
  LineBuffer line;
  std::size_t length = 0;
  for (const std::string& expected : lines) {
    LineStatus status = ReadInputLine(input, line, &length);
    if (expected.size() > kMaxLineLength) {
      Check(status == LineStatus::kTooLong, "an overlong line is rejected whole");
      continue;
    }
    if (expected.find('\0') != std::string::npos) {
      Check(status == LineStatus::kHasNul, "a line with a NUL is rejected");
      continue;
    }
    Check(status == LineStatus::kLine, "a line is read");
    Check(std::string_view(line, length) == expected, "the line is what was typed");
    char frame[kFrameBufferSize];
    int frameSize = BuildFrame(letter, {line, length}, frame);
    if (length > kMaxCommandLength) {
      Check(frameSize < 0, "an overlong command makes no frame");
      continue;
    }
    Check(frameSize == static_cast<int>(length) + 7 && frameSize <= 80, "frame size");
    Check(frame[0] == '$' && frame[1] == letter, "frame start");
    Check(std::string_view(frame + 2, length) == expected, "the command goes out as typed");
    Check(frame[frameSize - 2] == '\r' && frame[frameSize - 1] == '\0', "frame ends in CR, NUL");
    letter = NextSequenceLetter(letter);
  }
  Check(ReadInputLine(input, line, &length) == LineStatus::kEnd, "then the end of input");
  std::fclose(input);
  return 0;
}
