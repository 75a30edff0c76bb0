// Signed artifacts and provenance from the real binary: ssh-keygen checks the
// server's signatures, jq reads its provenance, `kilnyard verify` checks a
// live server, and keys the server cannot use stop it at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "util/digest.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using testing::BuildServer;
using testing::BuildServerOptions;
using testing::HttpReply;
using testing::RunCommand;
using testing::TempDir;

// The same name is configured on the server, expected at the start of its `/signing-key` line,
// written into the rotated signers files and passed to `ssh-keygen -I`, so these have to agree.
constexpr const char* k_identity = "fixture-signer";

// Leaves the private key at `path` and the public one at `path`.pub, which the rotated-key checks
// read. A failed ASSERT returns from this helper only; the caller goes on with its test marked as
// failed.
void makeKey(const std::string& path) {
  auto made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path});
  ASSERT_EQ(made.status, 0) << made.output;
}

// A file that cannot be read gives an empty string, so the result can be put straight into a
// failure message or a concatenation.
std::string readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

// SetUp runs anew for every test, so each has its own server, key and data directory, and a test
// may damage its server's files without disturbing the others.
class SigningE2E : public testing::FixtureRepoSuite {
 protected:
  // A server signing with a fresh key, after a build of main (ID 0) and one
  // of the failing branch (ID 1).
  void SetUp() override {
    key = keys.path() + "/signing";
    // The key has to exist before the BuildServer below is constructed with its path.
    makeKey(key);
    BuildServerOptions options;
    options.locator = repo->url;
    options.settings = {{"SigningKey", key}, {"SigningIdentity", k_identity}};
    kiln = std::make_unique<BuildServer>(options);
    // The order of the two triggers fixes the IDs: main becomes build 0 and fail build 1, which
    // the tests write out in URLs and in `--build 0`.
    ASSERT_EQ(kiln->Get("/build?branch=main").status, 202);
    ASSERT_EQ(
        kiln->Get(std::string("/build?branch=fail&token=") + testing::k_build_server_token).status,
        202);
    ASSERT_EQ(kiln->WaitFinished(2).size(), 2u);
    // A slug is "build-", the branch, "-" and the commit hash. It names the build both under
    // `/artifacts/` and in the server's data directory.
    main_slug = "build-main-" + repo->Tip("main");
    fail_slug = "build-fail-" + repo->Tip("fail");
  }

  // GET `target`, saved as `name` in the test's directory; returns its path.
  std::string download(const std::string& target, const std::string& name) {
    // The body is stored unchanged because signatures cover exact bytes. The checks are EXPECTs
    // since gtest's fatal assertions cannot be used in a function that returns a value.
    HttpReply r = kiln->Get(target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
    std::string path = work.path() + "/" + name;
    EXPECT_TRUE(WriteFile(path, r.body, 0644));
    return path;
  }

  // jq -e `filter` on the file `json`.
  testing::CommandResult jq(const std::string& filter, const std::string& json) {
    // With `-e` jq exits 0 only when its last output is neither false nor null, so the status is
    // the filter's verdict. `-r` prints strings without quotes, which lets a caller split them as
    // plain rows.
    return RunCommand({"jq", "-e", "-r", filter, json});
  }

  // Members are destroyed in reverse order, so the server declared below goes before the
  // directories that hold its key and the downloads.
  TempDir keys, work;
  std::string key;
  std::unique_ptr<BuildServer> kiln;
  std::string main_slug, fail_slug;
};

TEST_F(SigningE2E, SshKeygenAcceptsOnlyTheGenuineSignatures) {
  HttpReply line = kiln->Get("/signing-key");
  ASSERT_EQ(line.status, 200);
  // `rfind` with position 0 can match only at the start, so a result of 0 means the body begins
  // with this text.
  EXPECT_EQ(
      line.body.rfind(std::string(k_identity) +
                          " namespaces=\"kilnyard-artifacts,kilnyard-provenance\" ssh-ed25519 AAAA",
                      0),
      0u)
      << line.body;
  // The served line is used as the allowed signers file just as it came, which also proves that
  // ssh-keygen can parse it.
  const std::string allowed = work.path() + "/allowed_signers";
  ASSERT_TRUE(WriteFile(allowed, line.body, 0644));
  makeKey(work.path() + "/other");
  const std::string rotated = work.path() + "/rotated_signers";
  // Same identity but another key, and no `namespaces` restriction, so only the key can be the
  // cause when verification is refused.
  ASSERT_TRUE(WriteFile(
      rotated, std::string(k_identity) + " " + readOrEmpty(work.path() + "/other.pub"), 0644));

  const std::string base = "/artifacts/" + main_slug + "/";
  const std::string sums = download(base + "SHA256SUMS", "SHA256SUMS");
  const std::string sums_sig = download(base + "SHA256SUMS.sig", "SHA256SUMS.sig");
  const std::string provenance = download(base + "provenance.json", "provenance.json");
  const std::string provenance_sig = download(base + "provenance.json.sig", "provenance.json.sig");
  std::string tampered_text = readOrEmpty(sums);
  // Picks a replacement that is sure to differ: a leading '0' becomes '1', and anything else, such
  // as 'a', becomes '0'.
  tampered_text[0] = tampered_text[0] == '0' ? '1' : '0';
  const std::string tampered = work.path() + "/tampered";
  ASSERT_TRUE(WriteFile(tampered, tampered_text, 0644));

  struct Case {
    const char* name;
    std::string signers, identity, ns, sig, data;
    bool valid;
  };
  // Each invalid row differs from "good sums" in one field, so a refusal has a single cause. The
  // "wrong namespace" row uses one that the signers line permits, which leaves the namespace bound
  // into the signature as the reason.
  const Case cases[] = {
      {"good sums", allowed, k_identity, "kilnyard-artifacts", sums_sig, sums, true},
      {"good provenance", allowed, k_identity, "kilnyard-provenance", provenance_sig, provenance,
       true},
      {"tampered byte", allowed, k_identity, "kilnyard-artifacts", sums_sig, tampered, false},
      {"wrong namespace", allowed, k_identity, "kilnyard-provenance", sums_sig, sums, false},
      {"sums signature on provenance", allowed, k_identity, "kilnyard-artifacts", sums_sig,
       provenance, false},
      {"wrong identity", allowed, "someone-else", "kilnyard-artifacts", sums_sig, sums, false},
      {"rotated key", rotated, k_identity, "kilnyard-artifacts", sums_sig, sums, false},
  };
  for (const Case& c : cases) {
    // ssh-keygen reads the signed data from standard input, hence the shell and its redirection.
    // The values travel as positional parameters and need no quoting; the second "sh" only fills
    // `$0`.
    auto checked = RunCommand(
        {"sh", "-c", "exec ssh-keygen -Y verify -f \"$1\" -I \"$2\" -n \"$3\" -s \"$4\" < \"$5\"",
         "sh", c.signers, c.identity, c.ns, c.sig, c.data});
    EXPECT_EQ(checked.status == 0, c.valid) << c.name << "\n" << checked.output;
  }
}

TEST_F(SigningE2E, ProvenanceStatesTheBuildAndItsArtifacts) {
  const std::string provenance =
      download("/artifacts/" + main_slug + "/provenance.json", "provenance.json");
  const std::string hash = repo->Tip("main");
  // The pattern carries its own quotes because it is pasted into a filter as a jq string, where
  // `\\.` stands for the regex `\.`. Both 2024-01-02T03:04:05Z and 2024-01-02T03:04:05.678Z match,
  // but an offset such as +00:00 does not.
  const std::string rfc3339 =
      R"("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z$")";
  // Every filter yields one boolean. Comparing whole objects with `==` also rejects extra fields.
  // The expected builder id and invocation id contain port 0, not the port the server really
  // listens on, and the two times are compared as strings.
  const std::string filters[] = {
      R"(._type == "https://in-toto.io/Statement/v1")",
      R"(.predicateType == "https://slsa.dev/provenance/v1")",
      R"(.predicate.buildDefinition.buildType | startswith("https://"))",
      ".predicate.buildDefinition.externalParameters == {repository: \"" + repo->url +
          "\", ref: \"refs/heads/main\", target: \"kilnyard-artifacts\"}",
      R"(.predicate.buildDefinition.internalParameters | has("runner") and has("sandbox"))",
      ".predicate.buildDefinition.resolvedDependencies == [{uri: \"" + repo->url +
          "\", digest: {gitCommit: \"" + hash + "\"}}]",
      ".predicate.runDetails.builder.id == \"http://127.0.0.1:0\"",
      R"(.predicate.runDetails.builder.version.kilnyard | length > 0)",
      R"(.predicate.runDetails.metadata.invocationId == "http://127.0.0.1:0/build/0")",
      ".predicate.runDetails.metadata.startedOn | test(" + rfc3339 + ")",
      ".predicate.runDetails.metadata.finishedOn | test(" + rfc3339 + ")",
      R"(.predicate.runDetails.metadata.startedOn <= .predicate.runDetails.metadata.finishedOn)",
      R"([.subject[].name] == ["fixture-linux-amd64"])",
  };
  for (const std::string& filter : filters) {
    auto checked = jq(filter, provenance);
    EXPECT_EQ(checked.status, 0) << filter << "\n" << checked.output << readOrEmpty(provenance);
  }
  // Each subject's digest is that of the file the server serves.
  auto subjects = jq(R"j(.subject[] | "\(.digest.sha256) \(.name)")j", provenance);
  ASSERT_EQ(subjects.status, 0) << subjects.output;
  size_t at = 0;
  while (at < subjects.output.size()) {
    // jq ends each row with a newline, so `end` is the row's end and `end + 1` the start of the
    // next.
    const size_t end = subjects.output.find('\n', at);
    const std::string row = subjects.output.substr(at, end - at);
    at = end + 1;
    // A row is 64 hex digits, one space and the name, so the name starts at index 65.
    const std::string name = row.substr(65);
    HttpReply served = kiln->Get("/artifacts/" + main_slug + "/" + name);
    ASSERT_EQ(served.status, 200) << name;
    EXPECT_EQ(row.substr(0, 64), HexEncode(Sha256(served.body))) << name;
  }

  // A failed build is described too, in a directory holding only that.
  const std::string failed =
      download("/artifacts/" + fail_slug + "/provenance.json", "failed.json");
  for (const std::string filter :
       {R"(.subject == [])",
        R"(.predicate.buildDefinition.externalParameters.ref == "refs/heads/fail")",
        R"(.predicate.runDetails.metadata.invocationId | endswith("/build/1"))"}) {
    auto checked = jq(filter, failed);
    EXPECT_EQ(checked.status, 0) << filter << "\n" << readOrEmpty(failed);
  }
  // The provenance of a failed build is signed as well, while a checksum list is absent because
  // there are no artifacts to list.
  EXPECT_EQ(kiln->Get("/artifacts/" + fail_slug + "/provenance.json.sig").status, 200);
  EXPECT_EQ(kiln->Get("/artifacts/" + fail_slug + "/SHA256SUMS").status, 404);
  // The build page links the provenance.
  HttpReply page = kiln->Get("/build/0");
  // The closing quote in the search text ends the link there, so a link to provenance.json.sig
  // alone would not satisfy it.
  EXPECT_NE(page.body.find("/artifacts/" + main_slug + "/provenance.json\""), std::string::npos)
      << page.body;
}

TEST_F(SigningE2E, VerifyCommandChecksALiveServer) {
  const std::string server = "http://127.0.0.1:" + std::to_string(kiln->port);
  // This run comes first, on untouched files, so the failures below can be put down to the one
  // thing each of them changes.
  auto good = RunCommand({testing::KilnyardBinary(), "verify", "--server", server, "--build", "0"});
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_NE(good.output.find("build 0 verified"), std::string::npos) << good.output;

  // Pinned to another key: nothing is trusted.
  makeKey(work.path() + "/other");
  const std::string rotated = work.path() + "/rotated_signers";
  ASSERT_TRUE(WriteFile(
      rotated, std::string(k_identity) + " " + readOrEmpty(work.path() + "/other.pub"), 0644));
  auto untrusted = RunCommand({testing::KilnyardBinary(), "verify", "--server", server, "--build",
                               "0", "--allowed-signers", rotated});
  EXPECT_EQ(untrusted.status, 1) << untrusted.output;
  // The text stops at "SHA256:" because the fingerprint after it differs on every run, the key
  // being fresh.
  EXPECT_NE(untrusted.output.find("FAILED: SHA256SUMS.sig: signed by SHA256:"), std::string::npos)
      << untrusted.output;

  // An artifact changed on the server's disk after the build.
  ASSERT_TRUE(WriteFile(kiln->Data() + "/" + main_slug + "/" + testing::k_fixture_artifact,
                        "replaced\n", 0644));
  // Without `--allowed-signers` this is the same command that succeeded above, and the signed
  // checksum list was not touched. Only the artifact's digest can fail, and the message has to
  // name that file.
  auto tampered =
      RunCommand({testing::KilnyardBinary(), "verify", "--server", server, "--build", "0"});
  EXPECT_EQ(tampered.status, 1) << tampered.output;
  EXPECT_NE(
      tampered.output.find(std::string("FAILED: ") + testing::k_fixture_artifact + ": its sha256"),
      std::string::npos)
      << tampered.output;
}

// Keys the server cannot use end start-up with a message naming the setting.
TEST(SigningStartup, UnusableKeysStopTheServer) {
  TempDir dir;
  const std::string good = dir.path() + "/good";
  makeKey(good);
  auto rsa = RunCommand(
      {"ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", dir.path() + "/rsa"});
  ASSERT_EQ(rsa.status, 0) << rsa.output;
  // "open" has the same content as the usable key, so its permissions are the only thing wrong
  // with it.
  ASSERT_TRUE(WriteFile(dir.path() + "/open", readOrEmpty(good), 0600));
  // chmod sets the mode exactly, whatever the umask is, so group and others can read the file.
  ASSERT_EQ(::chmod((dir.path() + "/open").c_str(), 0644), 0);

  struct Case {
    const char* file;
    const char* message;
  };
  // "missing" is never created. The messages are fragments, cut off before the parts that depend
  // on the temporary directory.
  const Case cases[] = {
      {"missing", "SigningKey open "},
      {"rsa", "is not ssh-ed25519"},
      {"open", "chmod 600 "},
  };
  for (const Case& c : cases) {
    // The configuration is rewritten for each case with only the key's path changed, and the
    // server is started in `dir`, where the relative name config.json resolves.
    ASSERT_TRUE(WriteFile(
        dir.path() + "/config.json",
        R"({"Addr": "127.0.0.1:0", "DataDir": "data", "Sandbox": "none", "SigningKey": ")" +
            dir.path() + "/" + c.file + "\"}",
        0600));
    testing::ServerProcess server(dir.path(), {"start", "--config", "config.json"});
    EXPECT_EQ(server.WaitExit(), 1) << c.file;
    EXPECT_NE(server.Stderr().find("SigningKey"), std::string::npos) << server.Stderr();
    EXPECT_NE(server.Stderr().find(c.message), std::string::npos) << server.Stderr();
  }
}

// Kept apart from SigningE2E so that its SetUp, which configures a key, does not run here.
class UnsignedE2E : public testing::FixtureRepoSuite {};

TEST_F(UnsignedE2E, StillDescribesBuilds) {
  BuildServerOptions options;
  options.locator = repo->url;
  // No SigningKey is set, so the build must still get provenance and checksums, while the public
  // key and both signatures answer 404.
  BuildServer kiln(options);
  ASSERT_EQ(kiln.Get("/build?branch=main").status, 202);
  ASSERT_EQ(kiln.WaitFinished(1).size(), 1u);
  const std::string base = "/artifacts/build-main-" + repo->Tip("main") + "/";
  EXPECT_EQ(kiln.Get("/signing-key").status, 404);
  EXPECT_EQ(kiln.Get(base + "provenance.json").status, 200);
  EXPECT_EQ(kiln.Get(base + "provenance.json.sig").status, 404);
  EXPECT_EQ(kiln.Get(base + "SHA256SUMS.sig").status, 404);
  HttpReply sums = kiln.Get(base + "SHA256SUMS");
  EXPECT_EQ(sums.status, 200);
  // The checksum list covers artifacts only; provenance.json must not appear in it.
  EXPECT_EQ(sums.body.find("provenance"), std::string::npos) << sums.body;
}

}  // namespace
}  // namespace kilnyard
