// HTTP basic auth against bcrypt hashes, as a gate of the HTTP server. A
// hash is checked on a thread of the gate's own, never the server's, the
// client addresses that wait taking turns, and each credential's outcome
// is remembered (by a keyed hash of it), so that a Prometheus scraping
// many targets with one credential costs one bcrypt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "http_security.h"

/// The most outcomes remembered of each kind, good and bad; past it, those
/// of the kind are forgotten all at once.
constexpr std::size_t kBasicAuthRemembered = 1024;

/// The most credential checks waiting at once; when they are all taken, an
/// address with none waiting takes the place of the newest check of the
/// address with the most, which gets 503.
constexpr std::size_t kBasicAuthChecksWaiting = 64;

/// The most credential checks waiting at once from one client address;
/// beyond, a request gets 503.
constexpr std::size_t kBasicAuthChecksPerAddress = 4;

/// Whether `password` is the one of bcrypt `hash` (or of a bcrypt setting,
/// which none is); the system's crypt unless a test gives another.
using PasswordCheck = std::function<bool(const std::string& password, const std::string& hash)>;

/// A bcrypt hash's cost, from its two digits ("$2b$12$..." is 12); 0 when
/// they are not digits.
int BcryptCost(const std::string& hash);

/// The bcrypt setting a name that is not listed is checked against: at the
/// cost most of the hashes of `users` have (the highest of those as many),
/// so that its check takes as long as a listed name's.
std::string BasicAuthDummySetting(const std::map<std::string, std::string>& users);

/// A gate that passes the requests whose Authorization header holds the
/// password of one of `users` (user name to bcrypt hash) and answers the
/// others 401 with "WWW-Authenticate: Basic"; starts its thread. Null, with
/// the reason in `error`, when no key for the outcomes can be drawn.
std::shared_ptr<HttpGate> MakeBasicAuthGate(std::map<std::string, std::string> users,
                                            std::string* error, PasswordCheck check = {});
