#include "util/sshsig.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "util/digest.h"
#include "util/fs.h"
#include "util/text.h"

namespace kilnyard {
namespace {

constexpr std::string_view k_key_type = "ssh-ed25519";
constexpr std::string_view k_key_begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view k_key_end = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view k_sig_begin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view k_sig_end = "-----END SSH SIGNATURE-----";
constexpr std::string_view k_sig_magic = "SSHSIG";
// Signatures carry their lines at this width.
constexpr size_t k_armour_width = 70;

// SSH wire encoding (RFC 4251 section 5): big-endian uint32, and strings
// as a uint32 length then the bytes.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads the same encoding from a buffer; every read fails once past its end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : m_data(data) {}

  std::optional<uint32_t> u32() {
    if (m_data.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(m_data[i]);
    m_data.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> string() {
    const auto n = u32();
    if (!n || *n > m_data.size()) return std::nullopt;
    std::string_view s = m_data.substr(0, *n);
    m_data.remove_prefix(*n);
    return s;
  }
  std::optional<std::string_view> bytes(size_t n) {
    if (n > m_data.size()) return std::nullopt;
    std::string_view s = m_data.substr(0, n);
    m_data.remove_prefix(n);
    return s;
  }
  std::string_view rest() const { return m_data; }

 private:
  std::string_view m_data;
};

// Wipes a buffer that held key material when it goes out of scope.
struct Wiped {
  std::string& buffer;
  ~Wiped() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard base64 with padding, white space between the characters
// ignored (armour lines).
std::optional<std::string> base64Decode(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out(compact.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  if (compact.ends_with("==")) {
    size -= 2;
  } else if (compact.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// The text between the `begin` and `end` lines of `text`, decoded.
Result<std::string> unarmour(std::string_view text, std::string_view begin, std::string_view end,
                             std::string_view what) {
  const size_t start = text.find(begin);
  if (start == std::string_view::npos) {
    return Error{std::string(what) + ": no \"" + std::string(begin) + "\" line"};
  }
  text.remove_prefix(start + begin.size());
  const size_t stop = text.find(end);
  if (stop == std::string_view::npos) {
    return Error{std::string(what) + ": no \"" + std::string(end) + "\" line"};
  }
  auto decoded = base64Decode(text.substr(0, stop));
  if (!decoded)
    return Error{std::string(what) + ": the text between its armour lines is no base64"};
  return std::move(*decoded);
}

std::string publicBlob(std::string_view raw_public) {
  std::string blob;
  putString(blob, k_key_type);
  putString(blob, raw_public);
  return blob;
}

// The raw 32-byte key of an Ed25519 public key blob.
Result<std::string_view> rawPublic(std::string_view blob) {
  WireReader r(blob);
  const auto type = r.string();
  if (!type) return Error{"malformed public key"};
  if (*type != k_key_type) return Error{"key type " + std::string(*type) + " is not ssh-ed25519"};
  const auto key = r.string();
  if (!key || key->size() != 32 || !r.rest().empty()) {
    return Error{"malformed ssh-ed25519 public key"};
  }
  return *key;
}

// What the key signs: the magic, namespace, reserved, hash algorithm and
// the message's hash.
std::string signedData(std::string_view ns, std::string_view hash_alg, std::string_view hash) {
  std::string data(k_sig_magic);
  putString(data, ns);
  putString(data, "");
  putString(data, hash_alg);
  putString(data, hash);
  return data;
}

std::optional<std::string> digest(std::string_view alg, std::string_view message) {
  const EVP_MD* md = alg == "sha512" ? EVP_sha512() : alg == "sha256" ? EVP_sha256() : nullptr;
  if (!md) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), out, &size, md, nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), size);
}

// The pieces of `text` between the separators `sep`, those inside double
// quotes excepted.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (!quoted && text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// Principal patterns of allowed_signers: '*' any run, '?' one character.
bool matchPattern(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether the comma-separated `list` of patterns matches `name`; a pattern
// with a leading '!' that matches refuses it.
bool matchList(std::string_view list, std::string_view name) {
  bool matched = false;
  for (std::string_view item : split(list, ',')) {
    const bool negated = item.starts_with('!');
    if (negated) item.remove_prefix(1);
    if (!matchPattern(item, name)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// The next white-space separated word of `line`, honouring double quotes.
std::string_view nextWord(std::string_view& line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  bool quoted = false;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
  }
  std::string_view word = line.substr(0, i);
  line.remove_prefix(i);
  return word;
}

std::string unquote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

}  // namespace

Result<SshKey> ParseOpenSshPrivateKey(std::string_view text) {
  auto decoded = unarmour(text, k_key_begin, k_key_end, "OpenSSH private key");
  if (!decoded) return Error{decoded.error()};
  const Wiped wipe_decoded{*decoded};
  const std::string_view magic("openssh-key-v1\0", 15);
  WireReader r(*decoded);
  if (r.bytes(magic.size()) != magic) return Error{"OpenSSH private key: not openssh-key-v1"};
  const auto cipher = r.string();
  const auto kdf = r.string();
  const auto kdf_options = r.string();
  const auto count = r.u32();
  const auto public_key = r.string();
  const auto private_section = r.string();
  if (!cipher || !kdf || !kdf_options || !count || !public_key || !private_section) {
    return Error{"OpenSSH private key: truncated"};
  }
  if (*cipher != "none" || *kdf != "none") {
    return Error{"OpenSSH private key: protected by a passphrase (cipher " + std::string(*cipher) +
                 "); remove it with ssh-keygen -p"};
  }
  if (*count != 1) return Error{"OpenSSH private key: the file must hold exactly one key"};
  if (auto raw = rawPublic(*public_key); !raw) return Error{"OpenSSH private key: " + raw.error()};

  WireReader p(*private_section);
  const auto check1 = p.u32();
  const auto check2 = p.u32();
  const auto type = p.string();
  if (!check1 || !check2 || !type) return Error{"OpenSSH private key: truncated"};
  if (*check1 != *check2) return Error{"OpenSSH private key: check values differ"};
  if (*type != k_key_type) {
    return Error{"OpenSSH private key: key type " + std::string(*type) + " is not ssh-ed25519"};
  }
  const auto pub = p.string();
  const auto priv = p.string();
  // The private part is the 32-byte seed followed by the public key.
  if (!pub || !priv || pub->size() != 32 || priv->size() != 64 || priv->substr(32) != *pub) {
    return Error{"OpenSSH private key: malformed ssh-ed25519 key"};
  }
  if (publicBlob(*pub) != *public_key) {
    return Error{"OpenSSH private key: the public and private parts do not match"};
  }
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(priv->data()), 32);
  if (!pkey) return Error{"OpenSSH private key: libcrypto refused the Ed25519 key"};
  SshKey key{std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free), std::string(*public_key)};
  // The seed must give the public key the file states.
  unsigned char derived[32];
  size_t derived_size = sizeof derived;
  if (EVP_PKEY_get_raw_public_key(pkey, derived, &derived_size) != 1 ||
      std::string_view(reinterpret_cast<const char*>(derived), derived_size) != *pub) {
    return Error{"OpenSSH private key: the public and private parts do not match"};
  }
  return key;
}

Result<SshKey> LoadOpenSshPrivateKey(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  if (!stated) return SysError("stat", path, err);
  if (!S_ISREG(st.st_mode)) return Error{path + " is not a regular file"};
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error{path + " is accessible by group or others (mode " + mode +
                 "): make it private with chmod 600 " + path};
  }
  auto text = ReadFile(path);
  if (!text) return Error{text.error()};
  const Wiped wipe_text{*text};
  auto key = ParseOpenSshPrivateKey(*text);
  if (!key) return Error{path + ": " + key.error()};
  return key;
}

std::string SshPublicKeyText(std::string_view public_blob) {
  return std::string(k_key_type) + " " + base64Encode(public_blob);
}

Result<std::string> ParseSshPublicKeyText(std::string_view text) {
  std::string_view rest = text;
  const std::string_view type = nextWord(rest);
  const std::string_view encoded = nextWord(rest);
  if (type != k_key_type) return Error{"not an ssh-ed25519 public key"};
  auto blob = base64Decode(encoded);
  if (!blob) return Error{"public key: bad base64"};
  if (auto raw = rawPublic(*blob); !raw) return Error{"public key: " + raw.error()};
  return std::move(*blob);
}

std::string SshFingerprint(std::string_view public_blob) {
  std::string encoded = base64Encode(Sha256(public_blob));
  while (encoded.ends_with('=')) encoded.pop_back();
  return "SHA256:" + encoded;
}

std::string AllowedSignersLine(std::string_view identity, std::string_view namespaces,
                               std::string_view public_blob) {
  return std::string(identity) + " namespaces=\"" + std::string(namespaces) + "\" " +
         SshPublicKeyText(public_blob);
}

std::vector<std::string> AllowedSignerKeys(std::string_view text, std::string_view identity,
                                           std::string_view ns) {
  std::vector<std::string> keys;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view principals = nextWord(rest);
    if (principals.empty() || principals.starts_with('#')) continue;
    if (!matchList(unquote(principals), identity)) continue;
    // Options come before the key type, comma-separated, values quoted.
    std::string_view word = nextWord(rest);
    bool allowed = true;
    if (word != k_key_type) {
      std::string options = std::string(word);
      for (std::string_view option : split(options, ',')) {
        if (EqualFold(option, "cert-authority")) allowed = false;
        if (option.size() > 11 && EqualFold(option.substr(0, 11), "namespaces=")) {
          allowed = allowed && matchList(unquote(option.substr(11)), ns);
        }
      }
      word = nextWord(rest);
    }
    if (!allowed || word != k_key_type) continue;
    auto blob = ParseSshPublicKeyText(std::string(word) + " " + std::string(nextWord(rest)));
    if (blob) keys.push_back(std::move(*blob));
  }
  return keys;
}

Result<std::string> SshSign(const SshKey& key, std::string_view ns, std::string_view message) {
  if (!key.pkey) return Error{"no signing key"};
  const auto hash = digest("sha512", message);
  if (!hash) return Error{"sha512: cannot digest the message"};
  const std::string data = signedData(ns, "sha512", *hash);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t sig_size = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Error{"Ed25519 signing failed"};
  }
  std::string signature;
  putString(signature, k_key_type);
  putString(signature, std::string_view(reinterpret_cast<const char*>(sig), sig_size));

  std::string blob(k_sig_magic);
  putU32(blob, 1);
  putString(blob, key.public_blob);
  putString(blob, ns);
  putString(blob, "");
  putString(blob, "sha512");
  putString(blob, signature);

  const std::string encoded = base64Encode(blob);
  std::string out(k_sig_begin);
  out.push_back('\n');
  for (size_t i = 0; i < encoded.size(); i += k_armour_width) {
    out.append(encoded, i, k_armour_width);
    out.push_back('\n');
  }
  out.append(k_sig_end);
  out.push_back('\n');
  return out;
}

Result<std::string> SshVerify(std::string_view signature, std::string_view ns,
                              std::string_view message) {
  auto blob = unarmour(signature, k_sig_begin, k_sig_end, "signature");
  if (!blob) return Error{blob.error()};
  WireReader r(*blob);
  if (r.bytes(k_sig_magic.size()) != k_sig_magic) return Error{"signature: no SSHSIG magic"};
  const auto version = r.u32();
  const auto public_key = r.string();
  const auto signed_ns = r.string();
  const auto reserved = r.string();
  const auto hash_alg = r.string();
  const auto sig = r.string();
  if (!version || !public_key || !signed_ns || !reserved || !hash_alg || !sig) {
    return Error{"signature: truncated"};
  }
  if (*version != 1) return Error{"signature: version " + std::to_string(*version) + " is unknown"};
  if (*signed_ns != ns) {
    return Error{"signature: made for namespace \"" + std::string(*signed_ns) + "\", not \"" +
                 std::string(ns) + "\""};
  }
  auto raw = rawPublic(*public_key);
  if (!raw) return Error{"signature: " + raw.error()};
  WireReader s(*sig);
  const auto sig_type = s.string();
  const auto sig_bytes = s.string();
  if (!sig_type || !sig_bytes || *sig_type != k_key_type || sig_bytes->size() != 64) {
    return Error{"signature: not an ssh-ed25519 signature"};
  }
  const auto hash = digest(*hash_alg, message);
  if (!hash) return Error{"signature: hash algorithm " + std::string(*hash_alg) + " is unknown"};
  const std::string data = signedData(*signed_ns, *hash_alg, *hash);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw->data()), raw->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Error{"signature: cannot set up Ed25519"};
  }
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig_bytes->data()),
                       sig_bytes->size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
    return Error{"signature: does not match the data"};
  }
  return std::string(*public_key);
}

}  // namespace kilnyard
