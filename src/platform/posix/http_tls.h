// The HTTP server's TLS as libmicrohttpd's flags and options; private to
// the server's POSIX side.
#pragma once

#include <microhttpd.h>

#include "http_security.h"

/// The daemon flags `security` needs (MHD_USE_TLS for HTTPS).
unsigned HttpTlsFlags(const HttpSecurity& security);

/// The daemon options of `security`, for MHD_OPTION_ARRAY, ended by
/// MHD_OPTION_END; they point into `security`, which must outlive the
/// daemon's start, and are replaced at the next call.
const MHD_OptionItem* HttpTlsOptions(const HttpSecurity& security);
