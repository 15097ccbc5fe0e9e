// What the programs' command lines share: the parser, reading an option's
// number, and naming the option the parser turned down as it was written.
#pragma once

// getopt_long, for options anywhere as GNU tools take them: glibc has it,
// and so do MinGW's runtime and the BSDs, so the entries parse alike on
// every system.
#include <getopt.h>

#include <string>

/// Reads `text` as a decimal number from `min` to `max`: digits only, no
/// sign, space or other character. False, `*number` untouched, when it is not one.
bool ParseNumberOption(const char* text, long long min, long long max, long long* number);

/// The option getopt_long just turned down, unknown or lacking its value,
/// as the user wrote it: "-x" for a short one, "--name" for a long one,
/// without any "=value". `code` is optopt; `argument` is argv[optind - 1]
/// when the call moved optind on, null when it stopped inside a cluster of
/// short options ("-qz"), where argv[optind - 1] is an earlier argument.
std::string RejectedOption(int code, const char* argument);
