/*
 * Makes test credentials in two ways: certificates by running openssl in the given temp directory,
 * password hashes by calling the crypt library in this process.
 */
#include "tls_material.h"

#include <crypt.h>


bool MakeCertificate(const TempDir& dir, const std::string& name, std::string* why) {
  RunResult run = RunWithArgs(
      kOpenssl, dir.path(),
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  *why = run.output + run.errors;
  return run.exit.exited && run.exit.status == 0;
}

std::string BcryptHash(const std::string& password, int cost, const char* prefix) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr)
    return {};
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // Only a string starting with '$' counts as a hash; null or a failure token such as "*0" becomes
  // an empty string.
  return hash != nullptr && hash[0] == '$' ? hash : std::string();
}

