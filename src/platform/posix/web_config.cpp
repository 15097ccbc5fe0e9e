// The web configuration file through libyaml's document loader. The file
// has a fixed shape, so the walk goes no deeper than it: a section's
// values are scalars, and an alias to an earlier node is only read again,
// never expanded.
#include "web_config.h"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "basic_auth.h"
#include "regular_file.h"

namespace {

// One mapping's keys, in order, each with its value node.
struct Entry {
  std::string key;
  yaml_node_t* value;
  int line;
};

std::string At(const yaml_node_t* node) {
  return "line " + std::to_string(node->start_mark.line + 1) + ": ";
}

std::string ScalarText(const yaml_node_t* node) {
  return std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                     node->data.scalar.length);
}

// A plain empty, "~" or "null": YAML's null, which the toolkit reads as unset.
bool IsNull(const yaml_node_t* node) {
  if (node->type != YAML_SCALAR_NODE || node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
    return false;
  static const std::set<std::string> kNulls{"", "~", "null", "Null", "NULL"};
  return kNulls.count(ScalarText(node)) > 0;
}

// The entries of mapping `node` (`what` names it), each key a scalar and
// none twice; a null node is an empty mapping.
int Entries(yaml_document_t* document, yaml_node_t* node, const std::string& what,
            std::vector<Entry>* entries, std::string* error) {
  if (IsNull(node)) return 0;
  if (node->type != YAML_MAPPING_NODE) {
    *error = At(node) + what + " is not a mapping";
    return -1;
  }
  std::set<std::string> seen;
  for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
       pair < node->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(document, pair->key);
    yaml_node_t* value = yaml_document_get_node(document, pair->value);
    if (key->type != YAML_SCALAR_NODE) {
      *error = At(key) + "a key of " + what + " is not a string";
      return -1;
    }
    std::string name = ScalarText(key);
    if (!seen.insert(name).second) {
      *error = At(key) + "'" + name + "' is set twice in " + what;
      return -1;
    }
    entries->push_back({name, value, static_cast<int>(key->start_mark.line + 1)});
  }
  return 0;
}

int Scalar(const Entry& entry, std::string* value, std::string* error) {
  if (entry.value->type != YAML_SCALAR_NODE) {
    *error = At(entry.value) + entry.key + " is not a string";
    return -1;
  }
  *value = IsNull(entry.value) ? std::string() : ScalarText(entry.value);
  return 0;
}

int Boolean(const Entry& entry, std::string* error) {
  std::string text;
  if (Scalar(entry, &text, error) < 0) return -1;
  static const std::set<std::string> kBooleans{"", "true", "false", "True", "False", "TRUE", "FALSE"};
  if (kBooleans.count(text) > 0) return 0;
  *error = At(entry.value) + entry.key + " is not true or false";
  return -1;
}

int Unsupported(const Entry& entry, std::string* error) {
  *error = At(entry.value) + entry.key + " is not supported by this exporter";
  return -1;
}

int Unknown(const Entry& entry, const std::string& where, std::string* error) {
  *error = At(entry.value) + "unknown key '" + entry.key + "'" + where;
  return -1;
}

// Reads regular file `path`, at most kWebConfigFileBytes; a FIFO or a
// device is refused without waiting on it, before any read.
int ReadBounded(const std::string& path, std::string* text, std::string* error) {
  FileRead read = ReadRegularFile(path, kWebConfigFileBytes);
  switch (read.end) {
    case FileReadEnd::kRead:
      *text = std::move(read.contents);
      return 0;
    case FileReadEnd::kNotRegular:
      *error = "'" + path + "' is not a regular file";
      return -1;
    case FileReadEnd::kTooLarge:
      *error = "'" + path + "' is larger than " + std::to_string(kWebConfigFileBytes) + " bytes";
      return -1;
    default:
      *error = "cannot read '" + path + "': " + std::strerror(read.error);
      return -1;
  }
}

std::string InDir(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// What tls_server_config names, before it is loaded.
struct TlsFiles {
  std::string cert, key, certFile, keyFile;
  std::string minVersion = "TLS12", maxVersion = "TLS13";
  int line = 0;
};

// One key of tls_server_config.
int TlsEntry(const Entry& entry, TlsFiles* tls, std::string* error) {
  std::string ignored;
  if (entry.key == "cert") return Scalar(entry, &tls->cert, error);
  if (entry.key == "key") return Scalar(entry, &tls->key, error);
  if (entry.key == "cert_file") return Scalar(entry, &tls->certFile, error);
  if (entry.key == "key_file") return Scalar(entry, &tls->keyFile, error);
  if (entry.key == "min_version") return Scalar(entry, &tls->minVersion, error);
  if (entry.key == "max_version") return Scalar(entry, &tls->maxVersion, error);
  if (entry.key == "prefer_server_cipher_suites") return Boolean(entry, error);
  if (entry.key == "client_auth_type") {
    if (Scalar(entry, &ignored, error) < 0) return -1;
    // Client certificates are not asked for: only the toolkit's default is served.
    if (ignored.empty() || ignored == "NoClientCert") return 0;
    *error = At(entry.value) + "client_auth_type '" + ignored +
             "' is not supported by this exporter (only NoClientCert)";
    return -1;
  }
  static const std::set<std::string> kUnsupported{"client_ca_file", "client_ca",
                                                  "client_allowed_sans", "cipher_suites",
                                                  "curve_preferences"};
  if (kUnsupported.count(entry.key) > 0) return Unsupported(entry, error);
  return Unknown(entry, " in tls_server_config", error);
}

// The GnuTLS priorities of the versions from `tls.minVersion` to `tls.maxVersion`.
int TlsPriorities(const TlsFiles& tls, std::string* priorities, std::string* error) {
  static const char* const kVersions[] = {"TLS10", "TLS11", "TLS12", "TLS13"};
  static const char* const kGnutls[] = {"VERS-TLS1.0", "VERS-TLS1.1", "VERS-TLS1.2", "VERS-TLS1.3"};
  int low = -1, high = -1;
  for (int i = 0; i < 4; ++i) {
    if (tls.minVersion == kVersions[i]) low = i;
    if (tls.maxVersion == kVersions[i]) high = i;
  }
  const std::string* bad = low < 0 ? &tls.minVersion : high < 0 ? &tls.maxVersion : nullptr;
  if (bad != nullptr) {
    *error = "line " + std::to_string(tls.line) + ": " + (low < 0 ? "min_version" : "max_version") +
             " '" + *bad + "' is not TLS10, TLS11, TLS12 or TLS13";
    return -1;
  }
  if (low > high) {
    *error = "line " + std::to_string(tls.line) + ": min_version " + tls.minVersion +
             " is above max_version " + tls.maxVersion;
    return -1;
  }
  *priorities = "NORMAL:-VERS-ALL";
  for (int i = high; i >= low; --i) *priorities += std::string(":+") + kGnutls[i];
  return 0;
}

// A warning when the key file at `path` can be read by others than its
// owner: its group or everyone. Trap: the mode is looked at after the
// read, by name; a file swapped in between is the one warned about.
int WarnIfReadable(const std::string& path, const std::string& prefix, WebConfig* config,
                   std::string* error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    *error = prefix + "cannot look at '" + path + "': " + std::strerror(errno);
    return -1;
  }
  if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0) return 0;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  config->warnings.push_back(prefix + "the key file '" + path + "' can be read by " +
                             ((status.st_mode & S_IROTH) != 0 ? "everyone" : "its group") +
                             " (mode " + mode + "); only its owner should read it");
  return 0;
}

// One of the certificate or the key: inline, or from its file, never both.
int TlsPart(const TlsFiles& tls, const std::string& inlined, const std::string& file,
            const char* name, const std::string& dir, std::string* pem, std::string* error) {
  std::string prefix = "line " + std::to_string(tls.line) + ": ";
  if (!inlined.empty() && !file.empty()) {
    *error = prefix + "tls_server_config has both " + name + " and " + name + "_file";
    return -1;
  }
  if (!inlined.empty()) {
    *pem = inlined;
    return 0;
  }
  if (file.empty()) {
    *error = prefix + "tls_server_config has no " + name + "_file (nor " + name + ")";
    return -1;
  }
  if (ReadBounded(InDir(dir, file), pem, error) == 0) return 0;
  *error = prefix + name + "_file: " + *error;
  return -1;
}

// The certificate and key as GnuTLS would serve them: a PEM that does not
// parse, or a key that is not the certificate's, is a start-up error.
int CheckKeyPair(const WebConfig& config, int line, std::string* error) {
  gnutls_certificate_credentials_t credentials = nullptr;
  int status = gnutls_certificate_allocate_credentials(&credentials);
  if (status == GNUTLS_E_SUCCESS) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(config.certificatePem.data())),
                        static_cast<unsigned>(config.certificatePem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(config.keyPem.data())),
                       static_cast<unsigned>(config.keyPem.size())};
    status = gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(credentials);
  }
  if (status >= 0) return 0;
  *error = "line " + std::to_string(line) + ": the certificate and key cannot be used: " +
           gnutls_strerror(status);
  return -1;
}

int ReadTls(yaml_document_t* document, const Entry& section, const std::string& dir,
            WebConfig* config, std::string* error) {
  std::string at = "line " + std::to_string(section.line) + ": ";
  std::vector<Entry> entries;
  if (Entries(document, section.value, "tls_server_config", &entries, error) < 0) return -1;
  TlsFiles tls;
  tls.line = section.line;
  for (const Entry& entry : entries)
    if (TlsEntry(entry, &tls, error) < 0) return -1;
  // As the toolkit does: a section without a certificate or key is plain HTTP.
  if (tls.cert.empty() && tls.key.empty() && tls.certFile.empty() && tls.keyFile.empty()) return 0;
  if (TlsPriorities(tls, &config->tlsPriorities, error) < 0 ||
      TlsPart(tls, tls.cert, tls.certFile, "cert", dir, &config->certificatePem, error) < 0 ||
      TlsPart(tls, tls.key, tls.keyFile, "key", dir, &config->keyPem, error) < 0)
    return -1;
  if (!tls.keyFile.empty() && WarnIfReadable(InDir(dir, tls.keyFile), at, config, error) < 0)
    return -1;
  return CheckKeyPair(*config, tls.line, error);
}

// A bcrypt hash as the toolkit's are written: $2a$, $2b$ or $2y$, a cost
// of two digits, then 53 characters of bcrypt's alphabet; and one this
// system's crypt takes.
bool IsBcryptHash(const std::string& hash) {
  static const char kAlphabet[] =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0 || hash[3] != '$' || hash[6] != '$')
    return false;
  if (std::strchr("aby", hash[2]) == nullptr || !std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5])))
    return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  if (hash.find_first_not_of(kAlphabet, 7) != std::string::npos) return false;
  return crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
}

int ReadUsers(yaml_document_t* document, const Entry& section, int maxCost, WebConfig* config,
              std::string* error) {
  std::vector<Entry> entries;
  if (Entries(document, section.value, "basic_auth_users", &entries, error) < 0) return -1;
  for (const Entry& entry : entries) {
    std::string hash;
    if (Scalar(entry, &hash, error) < 0) return -1;
    // The user's name, never the hash: it is as good as a password to a cracker.
    std::string user = "user '" + entry.key + "'";
    if (entry.key.empty() || entry.key.find(':') != std::string::npos) {
      *error = At(entry.value) + user + ": a user name is not empty and has no ':'";
      return -1;
    }
    if (!IsBcryptHash(hash)) {
      *error = At(entry.value) + user + ": the password is not a bcrypt hash ($2a$, $2b$ or $2y$) "
               "this system's crypt takes";
      return -1;
    }
    // Each check of a costlier hash takes twice as long: cost 31 is days.
    int cost = BcryptCost(hash);
    if (cost > maxCost) {
      *error = At(entry.value) + user + ": the hash's bcrypt cost " + std::to_string(cost) +
               " is above " + std::to_string(maxCost) +
               ", the most allowed (--web.max-bcrypt-cost)";
      return -1;
    }
    config->users[entry.key] = hash;
  }
  return 0;
}

int ReadHttp(yaml_document_t* document, const Entry& section, std::string* error) {
  std::vector<Entry> entries;
  if (Entries(document, section.value, "http_server_config", &entries, error) < 0) return -1;
  for (const Entry& entry : entries) {
    // HTTP/2 is never offered: the server speaks HTTP/1.1 whatever it says.
    if (entry.key == "http2") {
      if (Boolean(entry, error) < 0) return -1;
    } else if (entry.key == "headers") {
      return Unsupported(entry, error);
    } else {
      return Unknown(entry, " in http_server_config", error);
    }
  }
  return 0;
}

int ReadSections(yaml_document_t* document, const std::string& dir, int maxCost,
                 WebConfig* config, std::string* error) {
  yaml_node_t* root = yaml_document_get_root_node(document);
  if (root == nullptr) return 0;  // an empty file: nothing asked for
  std::vector<Entry> sections;
  if (Entries(document, root, "the file", &sections, error) < 0) return -1;
  for (const Entry& section : sections) {
    int status = 0;
    if (section.key == "tls_server_config")
      status = ReadTls(document, section, dir, config, error);
    else if (section.key == "basic_auth_users")
      status = ReadUsers(document, section, maxCost, config, error);
    else if (section.key == "http_server_config")
      status = ReadHttp(document, section, error);
    else if (section.key == "rate_limit")
      status = Unsupported(section, error);
    else
      status = Unknown(section, "", error);
    if (status < 0) return -1;
  }
  return 0;
}

bool StartParser(const std::string& text, yaml_parser_t* parser, std::string* error) {
  if (yaml_parser_initialize(parser) == 0) {
    *error = "out of memory";
    return false;
  }
  yaml_parser_set_input_string(parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  return true;
}

// Refuses `text` when it nests deeper than kWebConfigDepth, read event by
// event and given up at the first level too deep. Trap: the loader builds
// the whole tree before any walk could count it, and libyaml's scanner
// looks at every open level for each token, so half a million levels
// would take minutes. What is not YAML is left to the loader to tell.
int CheckDepth(const std::string& text, std::string* error) {
  yaml_parser_t parser;
  if (!StartParser(text, &parser, error)) return -1;
  int depth = 0, status = 0;
  for (bool more = true; more;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) break;
    yaml_event_type_t type = event.type;
    std::size_t line = event.start_mark.line + 1;
    yaml_event_delete(&event);
    more = type != YAML_STREAM_END_EVENT;
    if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) --depth;
    if (type != YAML_SEQUENCE_START_EVENT && type != YAML_MAPPING_START_EVENT) continue;
    if (++depth <= kWebConfigDepth) continue;
    *error = "line " + std::to_string(line) + ": nested deeper than " +
             std::to_string(kWebConfigDepth) + " levels";
    status = -1;
    more = false;
  }
  yaml_parser_delete(&parser);
  return status;
}

}  // namespace

int ParseWebConfig(const std::string& text, const std::string& dir, WebConfig* config,
                   std::string* error, int maxBcryptCost) {
  *config = WebConfig();
  if (CheckDepth(text, error) < 0) return -1;
  yaml_parser_t parser;
  if (!StartParser(text, &parser, error)) return -1;
  yaml_document_t document;
  int status = -1;
  if (yaml_parser_load(&parser, &document) == 0) {
    *error = "line " + std::to_string(parser.problem_mark.line + 1) + ": not YAML: " +
             (parser.problem != nullptr ? parser.problem : "cannot be parsed");
  } else {
    status = ReadSections(&document, dir, maxBcryptCost, config, error);
    yaml_document_delete(&document);
  }
  yaml_parser_delete(&parser);
  if (status < 0) *config = WebConfig();  // nothing half read, no key left in memory
  return status;
}

int ReadWebConfig(const std::string& path, WebConfig* config, std::string* error,
                  int maxBcryptCost) {
  std::string text;
  if (ReadBounded(path, &text, error) < 0) return -1;
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  if (!dir.empty() && dir.size() > 1) dir.pop_back();
  if (ParseWebConfig(text, dir, config, error, maxBcryptCost) == 0) {
    for (std::string& warning : config->warnings) warning = "'" + path + "': " + warning;
    return 0;
  }
  *error = "'" + path + "': " + *error;
  return -1;
}
