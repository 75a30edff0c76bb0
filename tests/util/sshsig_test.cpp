/*
 * Checks the SSH signature code against the ssh-keygen program, which must be installed. The tests
 * make fresh keys in a temporary directory, sign, and then compare the bytes or let both sides
 * verify. Acceptance takes two steps: SshVerify yields the key that made the signature, and
 * AllowedSignerKeys must list that key for the identity and namespace. The remaining tests cover
 * the allowed signers syntax, private key files that must be refused, and malformed signatures.
 */
#include "util/sshsig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using testing::RunCommand;
using testing::TempDir;

// A fresh Ed25519 key made by ssh-keygen at `path` (and `path`.pub).
void makeKey(const std::string& path) {
  // The empty -N gives a key without a passphrase, so ssh-keygen does not prompt. The comment set
  // by -C is what later checks expect after the public key.
  auto made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path});
  ASSERT_EQ(made.status, 0) << made.output;
}

SshKey loadKey(const std::string& path) {
  auto key = LoadOpenSshPrivateKey(path);
  // EXPECT and not ASSERT, because the ASSERT macros work only in functions that return void.
  // After a failure the caller gets an empty key.
  EXPECT_TRUE(key) << key.error();
  return key ? *key : SshKey{};
}

std::string readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  // A file that cannot be read gives an empty text, which then shows up in the check that uses it.
  return text ? *text : std::string();
}

// ssh-keygen -Y verify of `sig` over the file `message`, as an installing
// host runs it.
testing::CommandResult sshVerify(const std::string& allowed, const std::string& identity,
                                 const std::string& ns, const std::string& sig,
                                 const std::string& message) {
  // The shell is there for the < redirect, as ssh-keygen takes the message on standard input. The
  // values are passed as $1 to $5, after sh as $0, so spaces or quotes in them are not read as
  // shell syntax. With exec, the status is that of ssh-keygen itself.
  return RunCommand({"sh", "-c",
                     "exec ssh-keygen -Y verify -f \"$1\" -I \"$2\" -n \"$3\" -s \"$4\" < \"$5\"",
                     "sh", allowed, identity, ns, sig, message});
}

TEST(SshSig, SameBytesAsSshKeygenSign) {
  TempDir dir;
  const std::string key_path = dir.path() + "/key";
  makeKey(key_path);
  const std::string message = "0123abcd  tool\nfeed  lib/data.txt\n";
  ASSERT_TRUE(WriteFile(dir.path() + "/SHA256SUMS", message, 0644));
  // ssh-keygen writes the signature beside its input with .sig added to the name, which is the
  // file read back below.
  auto signed_ = RunCommand({"ssh-keygen", "-Y", "sign", "-f", key_path, "-n", "kilnyard-artifacts",
                             dir.path() + "/SHA256SUMS"});
  ASSERT_EQ(signed_.status, 0) << signed_.output;

  // Ed25519 is deterministic: the same key and data give the same bytes.
  auto ours = SshSign(loadKey(key_path), "kilnyard-artifacts", message);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, readOrEmpty(dir.path() + "/SHA256SUMS.sig"));

  // Our public key text is the one ssh-keygen wrote, less the comment.
  const std::string pub = readOrEmpty(key_path + ".pub");
  EXPECT_EQ(SshPublicKeyText(loadKey(key_path).public_blob) + " test\n", pub);
  auto fingerprint = RunCommand({"ssh-keygen", "-l", "-f", key_path + ".pub"});
  // ssh-keygen -l prints the key size before the fingerprint and the key type after the comment,
  // so the text is searched for and not compared whole.
  EXPECT_NE(fingerprint.output.find(SshFingerprint(loadKey(key_path).public_blob) + " test"),
            std::string::npos)
      << fingerprint.output;
}

TEST(SshSig, SshKeygenAndOurVerifierAgree) {
  TempDir dir;
  const std::string key_path = dir.path() + "/key";
  const std::string other_path = dir.path() + "/other";
  makeKey(key_path);
  makeKey(other_path);
  const SshKey key = loadKey(key_path);
  const SshKey other = loadKey(other_path);
  const std::string message = "abc  tool\n";
  const std::string allowed = dir.path() + "/allowed_signers";
  // Only key is listed, for the identity proj and two namespaces. other is left out, which is why
  // the "rotated key" row must fail.
  ASSERT_TRUE(WriteFile(
      allowed,
      AllowedSignersLine("proj", "kilnyard-artifacts,kilnyard-provenance", key.public_blob) + "\n",
      0644));

  struct Case {
    const char* name;
    const SshKey* signer;
    // The namespace that goes into the signature, while checked_ns is the one the verifier asks
    // for. They differ only in the "wrong namespace" row.
    std::string signed_ns;
    std::string checked_ns;
    std::string identity;
    // What the verifier is given. The signature itself is made over message in each row, so "abd"
    // in place of "abc" plays the part of a file changed after signing.
    std::string data;
    bool valid;
  };
  const Case cases[] = {
      {"good", &key, "kilnyard-artifacts", "kilnyard-artifacts", "proj", message, true},
      {"other namespace allowed", &key, "kilnyard-provenance", "kilnyard-provenance", "proj",
       message, true},
      {"tampered byte", &key, "kilnyard-artifacts", "kilnyard-artifacts", "proj", "abd  tool\n",
       false},
      {"wrong namespace", &key, "kilnyard-provenance", "kilnyard-artifacts", "proj", message,
       false},
      {"namespace not allowed", &key, "file", "file", "proj", message, false},
      {"wrong identity", &key, "kilnyard-artifacts", "kilnyard-artifacts", "someone", message,
       false},
      {"rotated key", &other, "kilnyard-artifacts", "kilnyard-artifacts", "proj", message, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = SshSign(*c.signer, c.signed_ns, message);
    ASSERT_TRUE(sig) << sig.error();
    const std::string sig_path = dir.path() + "/sig";
    const std::string data_path = dir.path() + "/data";
    ASSERT_TRUE(WriteFile(sig_path, *sig, 0644));
    ASSERT_TRUE(WriteFile(data_path, c.data, 0644));
    auto checked = sshVerify(allowed, c.identity, c.checked_ns, sig_path, data_path);
    EXPECT_EQ(checked.status == 0, c.valid) << checked.output;

    // Ours: the signature holds and its key is one the file allows.
    auto signer = SshVerify(*sig, c.checked_ns, c.data);
    // The rows "namespace not allowed", "wrong identity" and "rotated key" carry a signature that
    // holds, so only this list can turn them down.
    const auto trusted = AllowedSignerKeys(readOrEmpty(allowed), c.identity, c.checked_ns);
    // signer is tested first because it holds a key only if the verification succeeded.
    const bool ours = signer && std::find(trusted.begin(), trusted.end(), *signer) != trusted.end();
    EXPECT_EQ(ours, c.valid) << (signer ? "" : signer.error());
  }
}

TEST(SshSig, AllowedSignersPatternsAndOptions) {
  TempDir dir;
  makeKey(dir.path() + "/key");
  const std::string pub = SshPublicKeyText(loadKey(dir.path() + "/key").public_blob);
  struct Case {
    std::string line;
    std::string identity;
    std::string ns;
    bool allowed;
  };
  // A ? matches exactly one character, so p?j fits three letters and misses proj, while p*j
  // matches it. A negated pattern wins over a match: "*,!proj" refuses proj although * fits it. A
  // namespaces option limits the line to the names in it, and a line without one allows any
  // namespace.
  const Case cases[] = {
      {"proj " + pub, "proj", "any", true},
      {"a,proj " + pub, "proj", "any", true},
      {"p*j " + pub, "proj", "any", true},
      {"p?j " + pub, "proj", "any", false},
      {"*,!proj " + pub, "proj", "any", false},
      {"proj namespaces=\"x,y\" " + pub, "proj", "y", true},
      {"proj namespaces=\"x,y\" " + pub, "proj", "z", false},
      {"proj cert-authority " + pub, "proj", "any", false},
      {"# proj " + pub, "proj", "any", false},
      {"\"proj\" " + pub, "proj", "any", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line holds one key, so the count is 1 or 0. The newline in front adds an empty line
    // that has to be skipped.
    EXPECT_EQ(AllowedSignerKeys("\n" + c.line + "\n", c.identity, c.ns).size(),
              c.allowed ? 1u : 0u);
  }
}

TEST(SshSig, RefusesKeysItCannotUse) {
  TempDir dir;
  const std::string good = dir.path() + "/good";
  makeKey(good);
  auto rsa = RunCommand(
      {"ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", dir.path() + "/rsa"});
  ASSERT_EQ(rsa.status, 0) << rsa.output;
  auto locked = RunCommand(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", dir.path() + "/locked"});
  ASSERT_EQ(locked.status, 0) << locked.output;
  std::string text = readOrEmpty(good);
  std::string flipped = text;
  // Counting from the end of the first line puts the change in the base64 body, past the BEGIN
  // line. The XOR with 1 flips one bit, so that character is sure to differ.
  flipped[text.find('\n') + 40] ^= 1;
  ASSERT_TRUE(WriteFile(dir.path() + "/flipped", flipped, 0600));
  ASSERT_TRUE(WriteFile(dir.path() + "/cut", text.substr(0, text.size() / 2), 0600));
  // The contents are good; it is the group read permission, set by the chmod below, that makes
  // this copy unusable.
  ASSERT_TRUE(WriteFile(dir.path() + "/open", text, 0600));
  ::chmod((dir.path() + "/open").c_str(), 0640);
  ASSERT_TRUE(WriteFile(dir.path() + "/public", readOrEmpty(good + ".pub"), 0600));

  struct Case {
    const char* file;
    const char* error;
  };
  // No file is written for "missing", and "public" holds a sound public key where a private one is
  // needed. Each error is matched by a telling part, so the rest of its wording may change.
  const Case cases[] = {
      {"rsa", "is not ssh-ed25519"},
      {"locked", "passphrase"},
      {"flipped", "OpenSSH private key"},
      {"cut", "OpenSSH private key"},
      {"open", "chmod 600"},
      {"missing", "no such file"},
      {"public", "OpenSSH private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto key = LoadOpenSshPrivateKey(dir.path() + "/" + c.file);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find(c.error), std::string::npos) << key.error();
  }
  // The untouched key still loads, so the refusals of its altered copies come from what was done
  // to them.
  EXPECT_TRUE(LoadOpenSshPrivateKey(good));
}

TEST(SshSig, GarbageSignaturesAreErrors) {
  // These go from no text at all, through a frame with an empty body, to a body of "!" characters,
  // which base64 does not use. Each must come back as an error, whatever the namespace and
  // message.
  const std::string inputs[] = {
      "",
      "-----BEGIN SSH SIGNATURE-----\n-----END SSH SIGNATURE-----\n",
      "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n",
      "-----BEGIN SSH SIGNATURE-----\nU1NIU0lHAAAAAQAAAP////8=\n-----END SSH SIGNATURE-----\n",
      "-----BEGIN SSH SIGNATURE-----\n!!!!\n-----END SSH SIGNATURE-----\n",
  };
  for (const std::string& input : inputs) {
    EXPECT_FALSE(SshVerify(input, "n", "m")) << input;
  }
}

}  // namespace
}  // namespace kilnyard
