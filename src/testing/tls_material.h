// What the tests of TLS and basic auth need, made as an operator would:
// a self-signed certificate and its key by openssl, bcrypt hashes by the
// system's crypt.
#pragma once

#include <string>

#include "test_support.h"

/// Where openssl is; tests that need a certificate skip without it.
inline constexpr char kOpenssl[] = "/usr/bin/openssl";

/// Writes a self-signed certificate for 127.0.0.1 and localhost to
/// `dir`/`name`.crt and its key to `dir`/`name`.key; false, with what
/// openssl said in `why`, when it could not.
bool MakeCertificate(const TempDir& dir, const std::string& name, std::string* why);

/// The bcrypt hash of `password` at `cost`, with `prefix` ("$2b$", "$2y$"),
/// by the system's crypt; empty when crypt refuses.
std::string BcryptHash(const std::string& password, int cost = 4, const char* prefix = "$2b$");
