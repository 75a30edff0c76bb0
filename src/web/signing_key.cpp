/*
 * Answers with the signing key's line as text, or 404 without a key.
 */
#include "web/signing_key.h"

namespace kilnyard {

namespace beast_http = boost::beast::http;

http::Reply HandleSigningKey(Service& service, const http::Request& /*req*/) {
  // The result is tested first, since its key can be read only on success.
  if (!service.signing || !service.signing->key) {
    return http::TextError(beast_http::status::not_found, "this server signs nothing");
  }
  return http::Ok(SigningKeyLine(*service.signing) + "\n");
}

}  // namespace kilnyard
