// kilnyard verify: download a build's artifacts, SHA256SUMS, their
// signatures and the provenance from a server, and check all of them with
// the code the server signs with.
#pragma once

#include <ostream>
#include <string>

namespace kilnyard {

struct VerifyOptions {
  // "http://host:port" or "https://…".
  std::string server;
  int64_t build = 0;
  // allowed_signers file to trust; empty: the key the server states at
  // /signing-key, trusted for this run (and said so).
  std::string allowed_signers;
  // The signer's name in that file; empty: the name the server states.
  std::string identity;
  // Sent as the Authorization header when not empty (KILNYARD_AUTH).
  std::string authorization;
};

// Run the checks, writing one line per check to `out` and what failed to
// `err`. Returns the exit status: 0 when everything holds, 1 otherwise.
int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kilnyard
