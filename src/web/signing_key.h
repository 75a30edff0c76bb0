// GET /signing-key: the public key that signs builds, for hosts that check
// what they install.
#pragma once

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// The allowed_signers line of the server's signing key (identity, the two
// namespaces, the key) and a newline, as text; 404 when signing is off.
http::Reply HandleSigningKey(Service& service, const http::Request& req);

}  // namespace kilnyard
