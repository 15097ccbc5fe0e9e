#include "name_pattern.h"

#include <ctype.h>
#include <cstddef>

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Whether `byte` is in the character class `name` ("digit" of "[:digit:]"),
// as the C locale has it; an unknown class holds nothing.
bool InClass(std::string_view name, unsigned char byte) {
  // Bytes above ASCII are in no class: the test of a byte must not depend
  // on the locale a caller happens to have set.
  if (byte >= 0x80) return false;
  struct Class {
    std::string_view name;
    int (*holds)(int);
  };
  static const Class kClasses[] = {
      {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
      {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
      {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
  };
  for (const Class& c : kClasses)
    if (c.name == name) return c.holds(byte) != 0;
  return false;
}

// The byte at `*at`, a "\" before it taken as making it literal; moves past it.
unsigned char TakeByte(std::string_view pattern, std::size_t* at) {
  if (pattern[*at] == '\\' && *at + 1 < pattern.size()) ++*at;
  return static_cast<unsigned char>(pattern[(*at)++]);
}

// The byte at `*at` inside a set, where "[.c.]" and "[=c=]" also stand for
// the one byte c (in the C locale a byte is its own collating element and
// its own equivalence class); moves past it.
unsigned char TakeSetByte(std::string_view pattern, std::size_t* at) {
  std::size_t from = *at;
  if (from + 4 < pattern.size() && pattern[from] == '[' &&
      (pattern[from + 1] == '.' || pattern[from + 1] == '=') &&
      pattern[from + 3] == pattern[from + 1] && pattern[from + 4] == ']') {
    *at = from + 5;
    return static_cast<unsigned char>(pattern[from + 2]);
  }
  return TakeByte(pattern, at);
}

// Matches `byte` against the set that opens with the "[" at `open`; gives
// the position after its "]", or kNone when the set is never closed.
std::size_t MatchSet(std::string_view pattern, std::size_t open, unsigned char byte,
                     bool* matched) {
  std::size_t at = open + 1;
  bool negated = at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^');
  if (negated) ++at;
  bool found = false;
  for (std::size_t first = at; at < pattern.size();) {
    if (pattern[at] == ']' && at != first) {
      *matched = found != negated;
      return at + 1;
    }
    if (pattern.compare(at, 2, "[:") == 0) {
      std::size_t close = pattern.find(":]", at + 2);
      if (close != kNone) {
        found |= InClass(pattern.substr(at + 2, close - at - 2), byte);
        at = close + 2;
        continue;
      }
    }
    unsigned char low = TakeSetByte(pattern, &at);
    unsigned char high = low;
    // A "-" before the closing "]" is itself, not a range.
    if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
      ++at;
      high = TakeSetByte(pattern, &at);
    }
    found |= low <= byte && byte <= high;
  }
  return kNone;
}

// Matches the one byte `byte` against the pattern element at `at` (not a
// "*"); gives the position after that element, or kNone when it does not match.
std::size_t MatchElement(std::string_view pattern, std::size_t at, unsigned char byte) {
  if (pattern[at] == '?') return at + 1;
  if (pattern[at] == '[') {
    bool matched = false;
    std::size_t after = MatchSet(pattern, at, byte, &matched);
    if (after != kNone) return matched ? after : kNone;
    // An unclosed "[" is an ordinary byte.
    return byte == '[' ? at + 1 : kNone;
  }
  return TakeByte(pattern, &at) == byte ? at : kNone;
}

}  // namespace

bool NameMatches(std::string_view pattern, std::string_view name) {
  // Each "*" only needs to be retried from the latest one: whatever an
  // earlier star matched, the latest can absorb. Time stays within the
  // product of the two lengths, however many stars a pattern holds.
  std::size_t at = 0, next = 0;
  std::size_t starAt = kNone, starNext = 0;
  while (next < name.size()) {
    if (at < pattern.size() && pattern[at] == '*') {
      starAt = ++at;
      starNext = next;
      continue;
    }
    if (at < pattern.size()) {
      std::size_t after = MatchElement(pattern, at, static_cast<unsigned char>(name[next]));
      if (after != kNone) {
        at = after;
        ++next;
        continue;
      }
    }
    if (starAt == kNone) return false;
    at = starAt;
    next = ++starNext;
  }
  while (at < pattern.size() && pattern[at] == '*') ++at;
  return at == pattern.size();
}

bool IsNamePattern(std::string_view key) { return key.find_first_of("*?[\\") != std::string_view::npos; }
