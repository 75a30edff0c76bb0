// Loading of the server's TLS certificate and key.
#include "http/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "util/fs.h"

namespace kilnyard::http {
namespace asio = boost::asio;

namespace {

// The reason of OpenSSL's latest error, or `fallback`; the queue is left
// empty for the next caller.
std::string opensslReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string reason = code != 0 && ERR_reason_error_string(code) != nullptr
                           ? ERR_reason_error_string(code)
                           : std::string(fallback);
  ERR_clear_error();
  return reason;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> LoadTlsContext(const TlsFiles& files) {
  // Read here rather than by OpenSSL, so that a missing or unreadable file is
  // reported as such, with its name.
  Result<std::string> cert = ReadFile(files.cert);
  if (!cert) return Error{"TLSCert " + files.cert + ": " + cert.error()};
  Result<std::string> key = ReadFile(files.key);
  if (!key) return Error{"TLSKey " + files.key + ": " + key.error()};

  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Error{std::string("TLS context: ") + e.what()};
  }
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use |
                       SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  context->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) {
    return Error{"TLSCert " + files.cert +
                 ": no PEM certificate in it: " + opensslReason(ec.message())};
  }
  context->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  // The key lives on in OpenSSL's context only.
  OPENSSL_cleanse(key->data(), key->size());
  if (ec) {
    // Key and certificate each parse, but do not belong together. Asio
    // takes the first error off the queue into `ec`.
    const auto mismatch = [](unsigned long code) {
      return ERR_GET_LIB(code) == ERR_LIB_X509 &&
             ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
    };
    if (mismatch(static_cast<unsigned long>(ec.value())) || mismatch(ERR_peek_last_error())) {
      ERR_clear_error();
      return Error{"TLSKey " + files.key + " does not belong to TLSCert " + files.cert};
    }
    return Error{"TLSKey " + files.key +
                 ": no PEM private key in it: " + opensslReason(ec.message())};
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error{"TLSKey " + files.key + " does not belong to TLSCert " + files.cert};
  }
  return context;
}

}  // namespace kilnyard::http
