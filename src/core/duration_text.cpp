#include "duration_text.h"

#include <cstring>

namespace {

constexpr long long kMaxUs = 1000000000000000;  // 10^15: some 31 years

struct Unit {
  const char* suffix;
  long long us;
};
constexpr Unit kUnits[] = {{"ms", 1000}, {"s", 1000000}, {"m", 60000000}, {"h", 3600000000}};

// The microseconds of the unit `suffix` names, or 0 when it names none.
long long UnitUs(const char* suffix, long long bareUs) {
  if (*suffix == '\0') return bareUs;
  for (const Unit& unit : kUnits)
    if (std::strcmp(suffix, unit.suffix) == 0) return unit.us;
  return 0;
}

// A time in microseconds as a number of `unitUs`, with no more decimals
// than it needs: "3600000", "0.001".
std::string Amount(long long us, long long unitUs) {
  std::string text = std::to_string(us / unitUs);
  long long rest = us % unitUs;
  if (rest == 0) return text;
  std::string digits;
  for (long long scale = unitUs / 10; scale > 0 && rest > 0; scale /= 10) {
    digits += static_cast<char>('0' + rest / scale);
    rest %= scale;
  }
  return text + "." + digits;
}

const char* StepName(long long stepUs) {
  switch (stepUs) {
    case 1:
      return "microseconds";
    case 1000:
      return "milliseconds";
    case 1000000:
      return "seconds";
    default:
      return "steps";
  }
}

}  // namespace

bool ParseDuration(const char* text, long long bareUs, long long* us) {
  const char* at = text;
  long long whole = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    whole = whole * 10 + (*at - '0');
    if (whole > kMaxUs) return false;
  }
  if (at == text) return false;
  long long fraction = 0, scale = 1;
  if (*at == '.') {
    const char* digits = ++at;
    for (; *at >= '0' && *at <= '9'; ++at) {
      if (scale == 1000000000) return false;  // beyond any unit's microseconds
      fraction = fraction * 10 + (*at - '0');
      scale *= 10;
    }
    if (at == digits) return false;
  }
  long long unitUs = UnitUs(at, bareUs);
  if (unitUs == 0 || whole > kMaxUs / unitUs) return false;
  // unitUs * fraction stays below 3.6e9 * 1e9: within a long long.
  if (fraction * unitUs % scale != 0) return false;  // finer than a microsecond
  long long value = whole * unitUs + fraction * unitUs / scale;
  if (value > kMaxUs) return false;
  *us = value;
  return true;
}

long long DurationOption(const Program& program, const char* option, const char* value,
                         const DurationRules& rules) {
  long long us = 0;
  bool read = ParseDuration(value, rules.bareUs, &us);
  std::string head = std::string(option) + ": '" + value + "' is not ";
  if (read && us >= rules.minUs && us <= rules.maxUs) {
    if (us % rules.stepUs == 0) return us;
    UsageFail(program, head + "a whole number of " + StepName(rules.stepUs));
  }
  bool ms = rules.bareUs == 1000;
  UsageFail(program, head + "a time from " + Amount(rules.minUs, rules.bareUs) + " to " +
                         Amount(rules.maxUs, rules.bareUs) + (ms ? " ms" : " s") + " (a number of " +
                         (ms ? "milliseconds" : "seconds") + ", or with a unit: 500ms, 2s, 1m)");
}
