#include "seconds_text.h"

namespace {

constexpr long long kMicroseconds = 1000000;

}  // namespace

std::string SecondsText(long long us) {
  if (us < 0) us = 0;
  // Whole numbers only, so that no locale can put a comma in: the
  // performance data must be read in the C locale.
  std::string text = std::to_string(us / 1000000);
  long long fraction = us % 1000000;
  if (fraction == 0) return text;
  std::string digits = std::to_string(1000000 + fraction).substr(1);
  digits.erase(digits.find_last_not_of('0') + 1);
  return text + "." + digits;
}

bool ParseSeconds(const char* text, long long maxUs, long long* us) {
  long long whole = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; ++at) {
    whole = whole * 10 + (*at - '0');
    if (whole > maxUs / kMicroseconds) return false;
  }
  if (at == text) return false;
  long long fraction = 0;
  long long scale = kMicroseconds;
  if (*at == '.') {
    for (++at; *at >= '0' && *at <= '9'; ++at) {
      if (scale == 1) return false;  // finer than a microsecond
      scale /= 10;
      fraction += (*at - '0') * scale;
    }
  }
  long long value = whole * kMicroseconds + fraction;
  if (*at != '\0' || value > maxUs) return false;
  *us = value;
  return true;
}
