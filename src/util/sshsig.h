// Ed25519 SSH keys and SSH signatures: reading an unencrypted OpenSSH private
// key, writing and checking armoured signatures in the form `ssh-keygen -Y`
// reads and writes, and allowed_signers lines. We write these small,
// documented formats ourselves because no Debian library covers them; the
// cryptography is libcrypto's.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kilnyard {

// A private Ed25519 key and its public key in SSH wire form.
struct SshKey {
  std::shared_ptr<EVP_PKEY> pkey;
  // string "ssh-ed25519", string key: what signatures and fingerprints carry.
  std::string public_blob;
};

// The key in `text`, an OpenSSH private key file ("openssh-key-v1"): one
// Ed25519 key, cipher and KDF "none". Anything else is an error saying what.
Result<SshKey> ParseOpenSshPrivateKey(std::string_view text);

// The key in the file `path`, which must be readable by its owner only: an
// error says how to change its mode when group or others may read it.
Result<SshKey> LoadOpenSshPrivateKey(const std::string& path);

// "ssh-ed25519 AAAA…": the public key as authorized_keys and allowed_signers
// lines hold it.
std::string SshPublicKeyText(std::string_view public_blob);

// The public key blob of "ssh-ed25519 AAAA… [comment]"; only Ed25519 keys.
Result<std::string> ParseSshPublicKeyText(std::string_view text);

// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l.
std::string SshFingerprint(std::string_view public_blob);

// The allowed_signers line that lets `identity` sign in `namespaces`
// (comma-separated) with `public_blob`.
std::string AllowedSignersLine(std::string_view identity, std::string_view namespaces,
                               std::string_view public_blob);

// The public key blobs that an allowed_signers `text` lets `identity` use in
// namespace `ns`. Principals may be patterns with '*' and '?'; lines with
// cert-authority or an unknown key type are skipped.
std::vector<std::string> AllowedSignerKeys(std::string_view text, std::string_view identity,
                                           std::string_view ns);

// An armoured SSH signature ("-----BEGIN SSH SIGNATURE-----") of `message`
// in namespace `ns`, hashed with SHA-512.
Result<std::string> SshSign(const SshKey& key, std::string_view ns, std::string_view message);

// Check the armoured `signature` of `message` in namespace `ns`; returns the
// signer's public key blob, which the caller compares with those it trusts.
Result<std::string> SshVerify(std::string_view signature, std::string_view ns,
                              std::string_view message);

}  // namespace kilnyard
