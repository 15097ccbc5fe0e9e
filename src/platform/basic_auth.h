// HTTP basic auth against bcrypt hashes, as a gate of the HTTP server. A
// hash is checked on a thread of the gate's own, never the server's, and
// each credential's outcome is remembered (by its SHA-256), so that a
// Prometheus scraping many targets with one credential costs one bcrypt.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "http_security.h"

/// The most outcomes remembered of each kind, good and bad; past it, those
/// of the kind are forgotten all at once.
constexpr std::size_t kBasicAuthRemembered = 1024;

/// The most credential checks waiting at once; beyond, a request gets 503.
constexpr std::size_t kBasicAuthChecksWaiting = 64;

/// A gate that passes the requests whose Authorization header holds the
/// password of one of `users` (user name to bcrypt hash) and answers the
/// others 401 with "WWW-Authenticate: Basic"; starts its thread.
std::shared_ptr<HttpGate> MakeBasicAuthGate(std::map<std::string, std::string> users);
