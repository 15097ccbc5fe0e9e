// The compiler's check of printf-style formats, and text formatted by them.
#pragma once

#include <string>

/// Marks argument `formatAt` as a printf format for the arguments from `argsFrom`.
/// MinGW's C99 printf (the one the programs use) takes the GNU formats,
/// which its compiler calls gnu_printf; its printf would be msvcrt's.
#if defined(__MINGW32__)
#define OMBREL_PRINTF(formatAt, argsFrom) __attribute__((format(gnu_printf, formatAt, argsFrom)))
#else
#define OMBREL_PRINTF(formatAt, argsFrom) __attribute__((format(printf, formatAt, argsFrom)))
#endif

/// `format` filled in from the arguments, as snprintf does, cut to 511 bytes.
std::string FormatText(const char* format, ...) OMBREL_PRINTF(1, 2);
