// The web configuration file's parser, in process: good files read as
// they mean, and each kind of bad file refused with its line and reason.
#include "web_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tls_material.h"

namespace {

// A folder with two certificates, each with its key, made by openssl.
class WebConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kOpenssl, X_OK) != 0) GTEST_SKIP() << "openssl is not installed (" << kOpenssl << ")";
    std::string why;
    ASSERT_TRUE(MakeCertificate(dir_, "server", &why)) << why;
    ASSERT_TRUE(MakeCertificate(dir_, "other", &why)) << why;
    cert_ = FileText(dir_.path() + "/server.crt");
    key_ = FileText(dir_.path() + "/server.key");
  }
  int Parse(const std::string& text, WebConfig* config, std::string* error) const {
    return ParseWebConfig(text, dir_.path(), config, error);
  }
  // `pem` as a YAML block scalar, indented under a key.
  static std::string Block(const std::string& pem) {
    std::string block = "|\n";
    std::size_t start = 0;
    while (start < pem.size()) {
      std::size_t end = pem.find('\n', start);
      block += "    " + pem.substr(start, end - start) + "\n";
      start = end + 1;
    }
    return block;
  }

  TempDir dir_;
  std::string cert_, key_;
};

TEST_F(WebConfigTest, GoodFilesReadAsTheyMean) {
  std::string alice = BcryptHash("alice's secret", 4, "$2b$");
  std::string bob = BcryptHash("bob's", 5, "$2y$");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  const std::string kTls12Up = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
  struct Case {
    const char* name;
    std::string text;
    bool tls;
    std::string priorities;
    std::map<std::string, std::string> users;
  } cases[] = {
      {"empty", "", false, "", {}},
      {"comment only", "# nothing yet\n", false, "", {}},
      {"users alone", "basic_auth_users:\n  alice: " + alice + "\n  bob: '" + bob + "'\n", false,
       "", {{"alice", alice}, {"bob", bob}}},
      {"files", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n", true,
       kTls12Up, {}},
      {"absolute files",
       "tls_server_config:\n  cert_file: " + dir_.path() + "/server.crt\n  key_file: \"" +
           dir_.path() + "/server.key\"\n",
       true, kTls12Up, {}},
      {"inline", "tls_server_config:\n  cert: " + Block(cert_) + "  key: " + Block(key_), true,
       kTls12Up, {}},
      {"TLS 1.3 only",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  min_version: TLS13\n",
       true, "NORMAL:-VERS-ALL:+VERS-TLS1.3", {}},
      {"old versions",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  min_version: TLS10\n  max_version: TLS11\n",
       true, "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0", {}},
      {"the toolkit's defaults written out",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  client_auth_type: NoClientCert\n  prefer_server_cipher_suites: true\n"
       "http_server_config:\n  http2: false\nbasic_auth_users:\n",
       true, kTls12Up, {}},
      {"a section without certificate is plain HTTP",
       "tls_server_config:\n  cert_file: ''\n  key_file:\n", false, "", {}},
      {"flow style", "{basic_auth_users: {alice: '" + alice + "'}}", false, "",
       {{"alice", alice}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    WebConfig config;
    std::string error;
    ASSERT_EQ(Parse(test.text, &config, &error), 0) << error;
    EXPECT_EQ(config.certificatePem, test.tls ? cert_ : "");
    EXPECT_EQ(config.keyPem, test.tls ? key_ : "");
    EXPECT_EQ(config.tlsPriorities, test.priorities);
    EXPECT_EQ(config.users, test.users);
  }
}

TEST_F(WebConfigTest, BadFilesRefusedWithTheirLineAndReason) {
  std::string hash = BcryptHash("pw");
  std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"tls_server_config: [\n", "line 2: not YAML: "},
      {"- a\n- b\n", "line 1: the file is not a mapping"},
      {"tls_config:\n  cert_file: server.crt\n", "line 2: unknown key 'tls_config'"},
      {"tls_server_config:\n  cert_fil: server.crt\n",
       "line 2: unknown key 'cert_fil' in tls_server_config"},
      {"tls_server_config: server.crt\n", "line 1: tls_server_config is not a mapping"},
      {tls + "  cert_file: other.crt\n", "line 4: 'cert_file' is set twice in tls_server_config"},
      {"tls_server_config:\n  cert_file: server.crt\n",
       "line 1: tls_server_config has no key_file (nor key)"},
      {"tls_server_config:\n  key_file: server.key\n",
       "line 1: tls_server_config has no cert_file (nor cert)"},
      {tls + "  cert: x\n", "line 1: tls_server_config has both cert and cert_file"},
      {"tls_server_config:\n  cert_file: [server.crt]\n  key_file: server.key\n",
       "line 2: cert_file is not a string"},
      {"tls_server_config:\n  cert_file: nowhere.crt\n  key_file: server.key\n",
       "line 1: cert_file: cannot read '" + dir_.path() + "/nowhere.crt': No such file or directory"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: .\n",
       "line 1: key_file: '" + dir_.path() + "/.' is not a regular file"},
      {"tls_server_config:\n  cert_file: other.crt\n  key_file: server.key\n",
       "line 1: the certificate and key cannot be used: "},
      {"tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n",
       "line 1: the certificate and key cannot be used: "},
      {tls + "  min_version: TLS14\n",
       "line 1: min_version 'TLS14' is not TLS10, TLS11, TLS12 or TLS13"},
      {tls + "  max_version: tls13\n",
       "line 1: max_version 'tls13' is not TLS10, TLS11, TLS12 or TLS13"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "line 1: min_version TLS13 is above max_version TLS12"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 4: client_auth_type 'RequireAndVerifyClientCert' is not supported by this exporter "
       "(only NoClientCert)"},
      {tls + "  client_ca_file: ca.crt\n", "line 4: client_ca_file is not supported by this exporter"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "line 4: cipher_suites is not supported by this exporter"},
      {tls + "  prefer_server_cipher_suites: maybe\n",
       "line 4: prefer_server_cipher_suites is not true or false"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n",
       "line 3: headers is not supported by this exporter"},
      {"http_server_config:\n  http3: true\n", "line 2: unknown key 'http3' in http_server_config"},
      {"rate_limit:\n  burst: 20\n", "line 2: rate_limit is not supported by this exporter"},
      {"basic_auth_users:\n  - alice\n", "line 2: basic_auth_users is not a mapping"},
      {"basic_auth_users:\n  alice: plain-password\n",
       "line 2: user 'alice': the password is not a bcrypt hash ($2a$, $2b$ or $2y$) this "
       "system's crypt takes"},
      {"basic_auth_users:\n  alice: $6$salt$" + std::string(86, 'a') + "\n",
       "line 2: user 'alice': the password is not a bcrypt hash"},
      {"basic_auth_users:\n  alice: " + hash.substr(0, 59) + "\n",
       "line 2: user 'alice': the password is not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $2b$03$" + hash.substr(7) + "\n",
       "line 2: user 'alice': the password is not a bcrypt hash"},
      {"basic_auth_users:\n  'al:ice': " + hash + "\n",
       "line 2: user 'al:ice': a user name is not empty and has no ':'"},
      {"basic_auth_users:\n  alice: {hash: x}\n", "line 2: alice is not a string"},
      {"basic_auth_users:\n  alice: " + hash + "\n  alice: " + hash + "\n",
       "line 3: 'alice' is set twice in basic_auth_users"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    WebConfig config;
    config.users["stale"] = hash;
    std::string error;
    EXPECT_EQ(Parse(test.text, &config, &error), -1);
    EXPECT_EQ(error.substr(0, test.error.size()), test.error);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // Neither a hash nor a password ever shows in a message.
    EXPECT_EQ(error.find("plain-password"), std::string::npos) << error;
    EXPECT_EQ(error.find(hash.substr(7)), std::string::npos) << error;
    EXPECT_TRUE(config.users.empty() && config.keyPem.empty());
  }
}

// A cost-4 hash with the cost written as `cost`: a hash crypt takes, never checked here.
std::string AtCost(const std::string& hash, const char* cost) {
  return hash.substr(0, 4) + cost + hash.substr(6);
}

TEST_F(WebConfigTest, DeepFilesAndCostlyHashesRefusedAtOnce) {
  std::string hash = BcryptHash("pw");
  std::string users = "basic_auth_users:\n  alice: ";
  std::string block;  // 65 mappings, each indented under the last
  for (int level = 0; level < 65; ++level)
    block += std::string(static_cast<std::size_t>(level), ' ') + "k" + std::to_string(level) + ":\n";
  struct Case {
    const char* name;
    std::string text;
    int maxCost;
    std::string error;  // empty: read
  } cases[] = {
      {"64 levels", "x: " + std::string(63, '[') + std::string(63, ']') + "\n", 14,
       "line 1: unknown key 'x'"},
      {"65 levels", "x: " + std::string(64, '[') + std::string(64, ']') + "\n", 14,
       "line 1: nested deeper than 64 levels"},
      {"half a million levels", "x: " + std::string(500000, '[') + "\n", 14,
       "line 1: nested deeper than 64 levels"},
      {"65 levels of indentation", block, 14, "line 65: nested deeper than 64 levels"},
      {"cost 14", users + AtCost(hash, "14") + "\n", 14, ""},
      {"cost 15", users + AtCost(hash, "15") + "\n", 14,
       "line 2: user 'alice': the hash's bcrypt cost 15 is above 14, the most allowed "
       "(--web.max-bcrypt-cost)"},
      {"cost 31", users + AtCost(hash, "31") + "\n", 14,
       "line 2: user 'alice': the hash's bcrypt cost 31 is above 14"},
      {"cost 15, allowed", users + AtCost(hash, "15") + "\n", 15, ""},
      {"cost 5, bound 4", users + AtCost(hash, "05") + "\n", 4,
       "line 2: user 'alice': the hash's bcrypt cost 5 is above 4"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    WebConfig config;
    std::string error;
    int status = ParseWebConfig(test.text, dir_.path(), &config, &error, test.maxCost);
    if (test.error.empty()) {
      EXPECT_EQ(status, 0) << error;
      EXPECT_EQ(config.users.size(), 1u);
      continue;
    }
    EXPECT_EQ(status, -1);
    EXPECT_EQ(error.substr(0, test.error.size()), test.error);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(WebConfigTest, AKeyFileOthersCanReadIsWarnedAbout) {
  std::string key = dir_.path() + "/server.key";
  struct Case {
    mode_t mode;
    std::string warning;  // empty: none
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, "line 1: the key file '" + key + "' can be read by its group (mode 0640); only its "
             "owner should read it"},
      {0604, "line 1: the key file '" + key + "' can be read by everyone (mode 0604)"},
      {0644, "line 1: the key file '" + key + "' can be read by everyone (mode 0644)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.mode);
    ASSERT_EQ(chmod(key.c_str(), test.mode), 0);
    WebConfig config;
    std::string error;
    ASSERT_EQ(Parse("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n",
                    &config, &error), 0) << error;
    EXPECT_EQ(config.keyPem, key_);  // served all the same
    if (test.warning.empty()) {
      EXPECT_TRUE(config.warnings.empty());
      continue;
    }
    ASSERT_EQ(config.warnings.size(), 1u);
    EXPECT_EQ(config.warnings[0].substr(0, test.warning.size()), test.warning);
  }
  // A key written in the file itself has no mode of its own to warn about.
  WebConfig config;
  std::string error;
  ASSERT_EQ(Parse("tls_server_config:\n  cert: " + Block(cert_) + "  key: " + Block(key_),
                  &config, &error), 0) << error;
  EXPECT_TRUE(config.warnings.empty());
}

TEST_F(WebConfigTest, FileIsNamedInItsErrors) {
  std::string path = dir_.path() + "/web.yml";
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing", dir_.path() + "/nowhere.yml",
       "cannot read '" + dir_.path() + "/nowhere.yml': No such file or directory"},
      {"a folder", dir_.path(), "'" + dir_.path() + "' is not a regular file"},
      {"a device", "/dev/zero", "'/dev/zero' is not a regular file"},
      {"a FIFO, never waited on", dir_.path() + "/fifo",
       "'" + dir_.path() + "/fifo' is not a regular file"},
      {"too large", dir_.path() + "/large.yml",
       "'" + dir_.path() + "/large.yml' is larger than 1048576 bytes"},
      {"bad inside", path, "'" + path + "': line 1: unknown key 'tls'"},
  };
  ASSERT_EQ(mkfifo((dir_.path() + "/fifo").c_str(), 0600), 0);
  dir_.Write("large.yml", "# " + std::string(kWebConfigFileBytes, 'x') + "\n");
  dir_.Write("web.yml", "tls: {}\n");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    WebConfig config;
    std::string error;
    EXPECT_EQ(ReadWebConfig(test.path, &config, &error), -1);
    EXPECT_EQ(error, test.error);
  }
}

TEST_F(WebConfigTest, FileNamesAreRelativeToTheFilesFolder) {
  ASSERT_EQ(mkdir((dir_.path() + "/etc").c_str(), 0700), 0);
  dir_.Write("etc/web.yml", "tls_server_config:\n  cert_file: ../server.crt\n  key_file: ../server.key\n");
  WebConfig config;
  std::string error;
  ASSERT_EQ(ReadWebConfig(dir_.path() + "/etc/web.yml", &config, &error), 0) << error;
  EXPECT_EQ(config.certificatePem, cert_);
  EXPECT_EQ(config.keyPem, key_);
}

}  // namespace
