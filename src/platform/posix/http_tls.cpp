// TLS for the HTTP server through libmicrohttpd, which Debian builds with
// GnuTLS: the certificate, its key and the versions allowed, as options
// of the daemon.
#include "http_tls.h"

#include <microhttpd.h>

std::string HttpSecurityUnsupported(const HttpSecurity& security) {
  if (security.certificatePem.empty()) return {};
  // A libmicrohttpd built without GnuTLS takes the options and then serves
  // plain HTTP on the port the operator meant for HTTPS; asked first.
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
    return "this system's libmicrohttpd was built without TLS: HTTPS cannot be served";
  return {};
}

unsigned HttpTlsFlags(const HttpSecurity& security) {
  return security.certificatePem.empty() ? 0u : static_cast<unsigned>(MHD_USE_TLS);
}

const MHD_OptionItem* HttpTlsOptions(const HttpSecurity& security) {
  static MHD_OptionItem options[4];
  int count = 0;
  if (!security.certificatePem.empty()) {
    options[count++] = {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(security.certificatePem.c_str())};
    options[count++] = {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(security.keyPem.c_str())};
    if (!security.tlsPriorities.empty())
      options[count++] = {MHD_OPTION_HTTPS_PRIORITIES, 0,
                          const_cast<char*>(security.tlsPriorities.c_str())};
  }
  options[count] = {MHD_OPTION_END, 0, nullptr};
  return options;
}
