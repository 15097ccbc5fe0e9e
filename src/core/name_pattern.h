// Device-name patterns as a shell writes them ('lab-*', 'rack[0-3]-?'),
// matched byte for byte the same way on every system.
#pragma once

#include <string_view>

/// True when `pattern` matches all of `name`: "*" matches any run of bytes
/// (none included), "?" any one byte, "[...]" one byte of the set (ranges
/// "a-z", classes "[:digit:]", "[.c.]" and "[=c=]" for c, "!" or "^" first
/// for any byte not in it, "]" first for itself), "\" makes the next byte
/// stand for itself; every other byte, a "[" without its "]" and a "\" at
/// the end, stands for itself. Case counts; "/" and a leading "." are
/// ordinary bytes.
bool NameMatches(std::string_view pattern, std::string_view name);

/// True when `key` is written as a pattern: it holds "*", "?", "[" or "\",
/// whether or not it also names a device as it stands.
bool IsNamePattern(std::string_view key);
