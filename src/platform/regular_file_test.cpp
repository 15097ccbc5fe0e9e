#include "regular_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"

namespace {

// A file is read whole, whatever its size beside the chunks it is read
// in, into room for itself and the byte its end is seen by: a list is
// never held twice over while it is parsed.
TEST(ReadRegularFileTest, AFileIsReadWholeIntoRoomForItself) {
  TempDir dir;
  const std::size_t chunk = std::size_t{1} << 20;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, chunk - 1, chunk,
                           chunk + 1, 3 * chunk + 17}) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 997) text[i] = static_cast<char>('a' + i % 26);
    dir.Write("file", text);
    FileRead read = ReadRegularFile(dir.path() + "/file", 8 * chunk);
    ASSERT_EQ(read.end, FileReadEnd::kRead) << size;
    EXPECT_EQ(read.contents, text) << size;
    EXPECT_LE(read.contents.capacity(), std::max<std::size_t>(size + 1, 15)) << size;
  }
}

}  // namespace
