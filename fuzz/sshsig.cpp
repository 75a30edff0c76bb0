// SSH keys and signatures: a private key file that reads signs what the
// verifier then accepts, with that key; a signature that verifies names a
// key that reads back from its text form; allowed_signers lines give only
// keys that read back. Everything else is an error value, without fault.
#include <string>

#include "fuzz_input.h"
#include "util/sshsig.h"

using namespace kilnyard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string identity(in.Field('\n'));
  const std::string ns(in.Field('\n'));
  const std::string_view text = in.Rest();

  auto roundTrips = [](const std::string& blob) {
    auto again = ParseSshPublicKeyText(SshPublicKeyText(blob));
    FUZZ_CHECK(again.ok() && *again == blob);
    FUZZ_CHECK(SshFingerprint(blob).starts_with("SHA256:"));
  };

  if (auto key = ParseOpenSshPrivateKey(text)) {
    roundTrips(key->public_blob);
    auto sig = SshSign(*key, ns, text);
    FUZZ_CHECK(sig.ok());
    auto signer = SshVerify(*sig, ns, text);
    FUZZ_CHECK(signer.ok() && *signer == key->public_blob);
    FUZZ_CHECK(!SshVerify(*sig, ns + "x", text).ok());
  } else {
    FUZZ_CHECK(!key.error().empty());
  }
  if (auto signer = SshVerify(text, ns, identity)) roundTrips(*signer);
  if (auto blob = ParseSshPublicKeyText(text)) roundTrips(*blob);
  for (const std::string& blob : AllowedSignerKeys(text, identity, ns)) roundTrips(blob);
  return 0;
}
