/*
 * Checks a served build end to end: its signatures, its artifacts' digests and its provenance.
 * RunVerify fetches the build record for the slug and commit, settles which signer identity and
 * keys count, and then reads the checksum list and the provenance statement through signedFile.
 * Only text whose signature was accepted goes on to be parsed. The digest list then serves twice,
 * against the downloaded artifacts and against the statement's subjects. Checks collects the
 * outcomes, so that one mismatch does not hide later ones.
 */
#include "cli/verify.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/fetch.h"
#include "runner/checksums.h"
#include "runner/provenance.h"
#include "util/digest.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/sshsig.h"

namespace kilnyard {
namespace {

// The entries of a SHA256SUMS text (path -> hex digest), names escaped by
// sha256sum undone; nullopt for a line that is not of that form.
std::optional<std::map<std::string, std::string>> parseSums(std::string_view text) {
  std::map<std::string, std::string> sums;
  // Each line must end in a newline, so a text cut off in its last line is rejected. An empty text
  // gives an empty map.
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    // 64 hex digits, two spaces and at least one character of name make 67.
    if (line.size() < 67 || line.substr(64, 2) != "  ") return std::nullopt;
    const std::string digest(line.substr(0, 64));
    if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    std::string name;
    for (size_t i = 66; i < line.size(); ++i) {
      // Only lines that start with a backslash carry escapes: backslash and "n" become a newline,
      // and a doubled backslash becomes one. In other lines a backslash is part of the name.
      if (escaped && line[i] == '\\' && i + 1 < line.size()) {
        name.push_back(line[i + 1] == 'n' ? '\n' : line[i + 1]);
        ++i;
      } else {
        name.push_back(line[i]);
      }
    }
    sums[name] = digest;
  }
  return sums;
}

// The string at the JSON pointer `pointer` in `doc`, if there is one.
std::optional<std::string> stringAt(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  // contains is asked first because at() throws for a path that does not exist.
  if (!doc.contains(at) || !doc.at(at).is_string()) return std::nullopt;
  return doc.at(at).get<std::string>();
}

// Prints each outcome as it comes and remembers whether there was a failure. fail does not stop
// the run; the caller returns early where nothing further can be checked.
class Checks {
 public:
  Checks(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}
  void pass(const std::string& what) { m_out << "ok: " << what << "\n"; }
  void fail(const std::string& what) {
    m_err << "FAILED: " << what << "\n";
    m_failed = true;
  }
  bool failed() const { return m_failed; }

 private:
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_failed = false;
};

}  // namespace

int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err) {
  Checks checks(out, err);
  const std::string id = std::to_string(options.build);
  // Anything but status 200 becomes an error, so an error page is never taken for file content.
  auto get = [&](const std::string& path) -> Result<std::string> {
    auto got = HttpGet(options.server, path, options.authorization);
    if (!got) return Error{got.error()};
    if (got->status != 200) return Error{"GET " + path + ": HTTP " + std::to_string(got->status)};
    return std::move(got->body);
  };

  auto record_text = get("/api/builds/" + id);
  if (!record_text) {
    checks.fail("build " + id + ": " + record_text.error());
    return 1;
  }
  // With exceptions off, text that is not JSON gives a discarded value, in which stringAt finds
  // nothing; the slug check below then reports it.
  const nlohmann::json record = nlohmann::json::parse(*record_text, nullptr, false);
  const auto slug_at = stringAt(record, "/Slug");
  if (!slug_at) {
    checks.fail("build " + id + ": the server's record of it is not what kilnyard serves");
    return 1;
  }
  const std::string& slug = *slug_at;
  // A missing commit is kept as an empty string, which the provenance check at the end counts as a
  // failure.
  const std::string commit = stringAt(record, "/Commit/Hash").value_or("");
  const std::string base = "/artifacts/" + PathEscapeSegments(slug) + "/";

  // Whom to trust.
  std::string identity = options.identity;
  std::string trusted_text;
  // Asked for even when --allowed-signers is given, since the identity may still have to come from
  // it: the text before the first space is used when --identity is absent.
  auto stated = get("/signing-key");
  if (identity.empty() && stated) identity = stated->substr(0, stated->find(' '));
  if (!options.allowed_signers.empty()) {
    auto file = ReadFile(options.allowed_signers);
    if (!file) {
      checks.fail(file.error());
      return 1;
    }
    trusted_text = std::move(*file);
  } else if (stated) {
    trusted_text = *stated;
    // The key is looked up by its type name to skip the fields in front of it. It is parsed here
    // only to show the fingerprint; a failure prints "?" and leaves the decision to signedFile.
    const size_t key_at = stated->find("ssh-ed25519 ");
    auto blob = key_at == std::string::npos ? Result<std::string>(Error{"no key"})
                                            : ParseSshPublicKeyText(stated->substr(key_at));
    out << "trusting the server's key " << (blob ? SshFingerprint(*blob) : "?")
        << " for this run (no --allowed-signers given)\n";
  } else {
    checks.fail("the server states no signing key (" + stated.error() +
                ") and no --allowed-signers was given");
    return 1;
  }
  // Reached with --allowed-signers but no --identity when the server states no key to take a name
  // from.
  if (identity.empty()) {
    checks.fail("no signer identity: give --identity");
    return 1;
  }

  // A signed file: fetched, and its signature made by a trusted key.
  auto signedFile = [&](const std::string& name,
                        std::string_view ns) -> std::optional<std::string> {
    auto text = get(base + name);
    auto sig = get(base + name + ".sig");
    if (!text || !sig) {
      checks.fail(name + ": " + (!text ? text.error() : sig.error()));
      return std::nullopt;
    }
    // This shows only that the signature fits the text, the namespace and the key it carries.
    // Whether that key counts is decided next, by looking it up among the keys allowed for this
    // identity and namespace.
    auto signer = SshVerify(*sig, ns, *text);
    if (!signer) {
      checks.fail(name + ".sig: " + signer.error());
      return std::nullopt;
    }
    const auto keys = AllowedSignerKeys(trusted_text, identity, ns);
    if (std::find(keys.begin(), keys.end(), *signer) == keys.end()) {
      checks.fail(name + ".sig: signed by " + SshFingerprint(*signer) +
                  ", which is not trusted for " + identity + " in namespace " + std::string(ns));
      return std::nullopt;
    }
    checks.pass(name + " signed by " + identity + " (" + SshFingerprint(*signer) + ")");
    return std::move(*text);
  };

  // Both files are fetched and checked even if the first one fails, so one run reports on both.
  const auto sums_text = signedFile(k_checksums_name, k_artifacts_namespace);
  const auto provenance_text = signedFile(k_provenance_name, k_provenance_namespace);

  // Stays empty when the list was not accepted or not parsed. The failure is recorded by then, and
  // the comparisons that need the list are skipped.
  std::optional<std::map<std::string, std::string>> sums;
  if (sums_text) {
    sums = parseSums(*sums_text);
    if (!sums) checks.fail(std::string(k_checksums_name) + ": not in the form sha256sum writes");
  }
  if (sums) {
    // Goes by the signed list, so an artifact that is listed but cannot be fetched is a failure
    // too.
    for (const auto& [name, digest] : *sums) {
      auto body = get(base + PathEscapeSegments(name));
      if (!body) {
        checks.fail(name + ": " + body.error());
      } else if (const std::string got = HexEncode(Sha256(*body)); got != digest) {
        std::string message = name;
        message.append(": its sha256 ").append(got).append(" is not the listed ").append(digest);
        checks.fail(message);
      } else {
        std::string message = name;
        message.append(" sha256 ").append(digest);
        checks.pass(message);
      }
    }
  }

  if (provenance_text) {
    const nlohmann::json statement = nlohmann::json::parse(*provenance_text, nullptr, false);
    std::map<std::string, std::string> subjects;
    // A missing string compares unequal to the expected one. contains must come before the index,
    // because indexing a const object with an absent key is undefined.
    bool well_formed = stringAt(statement, "/_type") == "https://in-toto.io/Statement/v1" &&
                       stringAt(statement, "/predicateType") == "https://slsa.dev/provenance/v1" &&
                       statement.contains("subject") && statement["subject"].is_array();
    if (well_formed) {
      for (const auto& subject : statement["subject"]) {
        const auto name = stringAt(subject, "/name");
        const auto digest = stringAt(subject, "/digest/sha256");
        if (!name || !digest) {
          well_formed = false;
          break;
        }
        // Collected in the same name-to-digest form as sums, so that one map comparison catches
        // missing, extra and altered entries.
        subjects[*name] = *digest;
      }
    }
    if (!well_formed) {
      checks.fail(std::string(k_provenance_name) + ": not an in-toto statement of SLSA provenance");
    } else {
      if (sums && subjects != *sums) {
        checks.fail(std::string(k_provenance_name) + ": its subjects differ from " +
                    k_checksums_name);
      } else if (sums) {
        checks.pass(std::string(k_provenance_name) + " lists the same artifacts and digests");
      }
      const std::string stated_commit =
          stringAt(statement, "/predicate/buildDefinition/resolvedDependencies/0/digest/gitCommit")
              .value_or("");
      // An empty commit fails by itself; otherwise a record and a statement that both lack one
      // would compare equal and pass.
      if (stated_commit.empty() || stated_commit != commit) {
        checks.fail(std::string(k_provenance_name) + ": commit \"" + stated_commit +
                    "\" is not the build's \"" + commit + "\"");
      } else {
        checks.pass(std::string(k_provenance_name) + " names commit " + commit);
      }
    }
  }
  if (checks.failed()) {
    err << "build " << id << " of " << options.server << " does not verify\n";
    return 1;
  }
  out << "build " << id << " verified\n";
  return 0;
}

}  // namespace kilnyard
