#include "name_pattern.h"

#include <gtest/gtest.h>

#include <string>

#if __has_include(<fnmatch.h>)
#include <fnmatch.h>
#define OMBREL_HAVE_FNMATCH 1
#endif

namespace {

struct Case {
  const char* pattern;
  std::string name;
  bool matches;
  // Whether the C library's fnmatch(pattern, name, 0), which ombrel-send
  // used before, gives the same answer; false where this matcher is
  // deliberately different.
  bool asFnmatch = true;
};

// Each group of cases is one rule of the patterns, with the near misses
// that show the rule's edge.
const Case kCases[] = {
    // Ordinary bytes: all of the name, case counted.
    {"lab-1", "lab-1", true},
    {"lab-1", "lab-10", false},
    {"lab-1", "lab-", false},
    {"Lab-1", "lab-1", false},
    {"", "", true},
    {"", "a", false},
    // "*": any run, none included; "/" and a leading "." are ordinary.
    {"*", "", true},
    {"*", "a/b", true},
    {"*", ".hidden", true},
    {"lab-*", "lab-", true},
    {"lab-*", "lab-12", true},
    {"lab-*", "lab", false},
    {"*-1", "rack-2-1", true},
    {"*-1", "rack-1-2", false},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "abcb", false},
    {"a**c", "abc", true},
    {"*a*", "bbb", false},
    // "?": exactly one byte, so one of each byte of a UTF-8 character.
    {"lab-?", "lab-1", true},
    {"lab-?", "lab-10", false},
    {"lab-?", "lab-", false},
    {"?", "\xc3\xa9", false},
    {"??", "\xc3\xa9", true},
    // Sets, ranges and negation.
    {"rack[0-3]", "rack2", true},
    {"rack[0-3]", "rack4", false},
    {"rack[0-3]", "rack-", false},
    {"[abc]", "b", true},
    {"[abc]", "d", false},
    {"[a-cx-z]", "y", true},
    {"[a-cx-z]", "m", false},
    {"[z-a]", "m", false},
    {"[z-a]", "z", false},
    {"[!0-3]", "4", true},
    {"[!0-3]", "2", false},
    {"[^0-3]", "4", true},
    {"[^0-3]", "2", false},
    {"[!a]", "\xc3", true},
    // "]" first and "-" first or last stand for themselves.
    {"[]a]", "]", true},
    {"[]a]", "a", true},
    {"[!]a]", "]", false},
    {"[!]a]", "b", true},
    {"[a-]", "-", true},
    {"[-a]", "-", true},
    {"[a-c-e]", "-", true},
    {"[a-c-e]", "d", false},
    {"[%--]", ",", true},
    {"[ab]c]", "bc]", true},
    // Classes, collating elements and equivalence classes of the C locale.
    {"[[:digit:]x]", "5", true},
    {"[[:digit:]x]", "x", true},
    {"[[:digit:]x]", "y", false},
    {"[[:alpha:]]", "\xe9", false},
    {"[[:upper:][:space:]]", " ", true},
    {"[[:upper:][:space:]]", "a", false},
    {"[[:xdigit:]]", "F", true},
    {"[[:xdigit:]]", "g", false},
    {"[[:bogus:]]", "b", false},
    {"[[.a.]]", "a", true},
    {"[[=a=]]", "a", true},
    {"[[=a=]]", "b", false},
    {"[[.a.]-c]", "b", true},
    // "\" makes the next byte itself, inside a set too.
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"lab\\?", "lab?", true},
    {"lab\\?", "lab1", false},
    {"\\[0]", "[0]", true},
    {"\\a", "a", true},
    {"[\\]]", "]", true},
    {"[a\\-z]", "-", true},
    {"[a\\-z]", "b", false},
    {"[*?]", "*", true},
    {"[*?]", "a", false},
    // A "[" that is never closed is itself; so is a lone "\" at the end,
    // where fnmatch matches nothing at all.
    {"[a-z", "[a-z", true},
    {"[a-z", "a", false},
    {"x[", "x[", true},
    {"[]", "[]", true},
    {"[!]", "[!]", true},
    {"[[:digit:]", "5", false},
    {"[[]", "[", true},
    {"lab\\", "lab\\", true, false},
    {"lab\\", "lab", false},
};

TEST(NamePatternTest, MatchesAsAShellPatternDoes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "', name '" + c.name + "'");
    EXPECT_EQ(NameMatches(c.pattern, c.name), c.matches);
  }
}

// The cases above say what scripts saw when ombrel-send matched with the C
// library; checked against it where it exists.
TEST(NamePatternTest, AgreesWithTheCLibraryMatcherItReplaces) {
#ifdef OMBREL_HAVE_FNMATCH
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "', name '" + c.name + "'");
    bool fnmatched = fnmatch(c.pattern, c.name.c_str(), 0) == 0;
    EXPECT_EQ(fnmatched == c.matches, c.asFnmatch);
  }
#else
  GTEST_SKIP() << "this system has no fnmatch to compare with";
#endif
}

TEST(NamePatternTest, BytesAreComparedWholeWhateverTheirValue) {
  std::string name("a\0b\xff", 4);
  EXPECT_TRUE(NameMatches(std::string_view("a\0b\xff", 4), name));
  EXPECT_TRUE(NameMatches("a?b[\xfe-\xff]", name));
  EXPECT_FALSE(NameMatches("a", name));
  EXPECT_FALSE(NameMatches("a*", std::string_view("b\0", 2)));
}

// Many stars against a long name that almost matches: a matcher that tries
// every way to split the name among the stars would not finish.
TEST(NamePatternTest, ManyStarsOnALongNameEndPromptly) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  std::string name(20000, 'a');
  EXPECT_FALSE(NameMatches(pattern + "b", name));
  EXPECT_TRUE(NameMatches(pattern, name));
}

}  // namespace
