// HTTPS: the server's certificate and key, read from PEM files into an
// OpenSSL context that speaks TLS 1.2 and 1.3 only.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace boost::asio::ssl {
class context;
}

namespace kilnyard::http {

// The PEM files of a TLS listener (the certificate may carry its chain).
struct TlsFiles {
  std::string cert;
  std::string key;
};

// A server context made from `files`. Errors name the setting and the file:
// "TLSCert /etc/k/cert.pem: open ...: No such file or directory", a file
// without a usable PEM certificate or key, or a key that does not belong to
// the certificate.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadTlsContext(const TlsFiles& files);

}  // namespace kilnyard::http
