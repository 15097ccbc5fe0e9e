// A web configuration file in the format of the Prometheus exporter
// toolkit (YAML): TLS through tls_server_config (a certificate and its
// key, the TLS versions allowed) and HTTP basic auth through
// basic_auth_users (user names and their bcrypt hashes).
#pragma once

#include <map>
#include <string>
#include <vector>

/// What a web configuration file asks for; all empty when it asks for nothing.
struct WebConfig {
  std::string certificatePem;  ///< with keyPem: serve HTTPS; both empty: plain HTTP
  std::string keyPem;
  std::string tlsPriorities;                 ///< GnuTLS priorities of the versions allowed
  std::map<std::string, std::string> users;  ///< user name to bcrypt hash; empty: no auth
  std::vector<std::string> warnings;  ///< one line each, for the log: what is unsafe but served
};

/// The largest web configuration, certificate or key file read.
constexpr std::size_t kWebConfigFileBytes = 1 << 20;

/// The deepest nesting of mappings and sequences a file may have; deeper is refused.
constexpr int kWebConfigDepth = 64;

/// The bcrypt cost above which a hash is refused unless asked otherwise:
/// one check at 14 takes about a second.
constexpr int kDefaultMaxBcryptCost = 14;

/// Parses the YAML `text` of a web configuration file; the file names in
/// it are relative to `dir` unless absolute. Unknown keys, known ones that
/// are not supported, a bad hash or a certificate that does not go with
/// its key are refused, and so are a hash whose cost is above
/// `maxBcryptCost` and a file nested deeper than kWebConfigDepth (found
/// before the file is loaded, in time linear in its size). A key file that
/// its group or others may read is served, with a warning. Returns 0, or
/// -1 with a one-line reason in `error` ("line N: ..."), which never holds
/// a secret.
int ParseWebConfig(const std::string& text, const std::string& dir, WebConfig* config,
                   std::string* error, int maxBcryptCost = kDefaultMaxBcryptCost);

/// Reads the file `path` (a regular file of at most kWebConfigFileBytes)
/// and parses it as ParseWebConfig does, relative to its folder. Returns 0,
/// or -1 with a one-line reason in `error` that names the file.
int ReadWebConfig(const std::string& path, WebConfig* config, std::string* error,
                  int maxBcryptCost = kDefaultMaxBcryptCost);
