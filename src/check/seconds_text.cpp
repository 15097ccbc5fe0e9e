#include "seconds_text.h"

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
