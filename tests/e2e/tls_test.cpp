// HTTPS of the real binary: certificates made here with openssl, requests
// made with curl trusting only them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <random>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

// A self-signed certificate for 127.0.0.1 and its key, as `name`.pem and
// `name`.key in `dir`.
void makeCertificate(const std::string& dir, const std::string& name) {
  // curl checks an IP address against subjectAltName, so the address has to be there; the CN only
  // tells the certificates apart. -nodes leaves the key unencrypted, so the server needs no
  // passphrase. The file names are relative because the command runs in `dir`.
  auto made = RunCommand(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", name + ".key", "-out", name + ".pem"},
      dir);
  // A fatal failure leaves only this helper, but it is called from SetUp alone, and gtest does not
  // run a test body after a fatal failure there.
  ASSERT_EQ(made.status, 0) << made.output;
}

// The names are pasted into the JSON unescaped, so they must hold no quotes or backslashes. An
// empty name gives an empty setting, which one of the fatal cases relies on.
void writeConfig(const std::string& dir, const std::string& cert, const std::string& key) {
  ASSERT_TRUE(WriteFile(
      dir + "/config.json",
      R"({"Addr": "127.0.0.1:0", "TLSCert": ")" + cert + R"(", "TLSKey": ")" + key + R"("})",
      0600));
}

// curl over HTTPS trusting `ca` alone; the body goes to `out` when given.
CommandResult curl(const std::string& dir, const std::string& ca, int port,
                   const std::string& target, std::vector<std::string> extra = {}) {
  // --fail turns HTTP errors of 400 and above into a non-zero exit, so callers can judge by status
  // alone. --max-time bounds a server that hangs, and -sS drops the progress meter but keeps error
  // messages.
  std::vector<std::string> argv{"curl", "-sS", "--fail", "--cacert", ca, "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + target);
  return RunCommand(argv, dir);
}

bool haveTools() {
  for (const char* tool : {"openssl", "curl"}) {
    // command -v is a shell builtin, hence the sh. The second "sh" becomes $0, which makes the
    // tool's name $1.
    if (RunCommand({"sh", "-c", "command -v \"$1\"", "sh", tool}).status != 0) return false;
  }
  return true;
}

// gtest builds a new fixture object for each test, so each gets its own directory and a fresh pair
// of certificates. The second one stands for a renewal or for a certificate that the client should
// not accept.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "openssl or curl is not installed";
    makeCertificate(dir.path(), "first");
    makeCertificate(dir.path(), "second");
  }
  TempDir dir;
};

// Takes its repository from FixtureRepoSuite and so cannot share the Tls fixture; one certificate
// is enough here.
class TlsBuild : public FixtureRepoSuite {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "openssl or curl is not installed";
    makeCertificate(dir.path(), "first");
  }
  TempDir dir;
};

TEST_F(Tls, ServesPagesAndFilesOverTls12And13Only) {
  writeConfig(dir.path(), "first.pem", "first.key");
  ASSERT_EQ(mkdir((dir.path() + "/data").c_str(), 0755), 0);
  // Larger than one copy piece, so the file goes out in several.
  std::string bytes(300 * 1024 + 7, '\0');
  // A fixed seed gives the same bytes in each run, and varied bytes make a lost, repeated or
  // swapped piece visible, which zeros would hide.
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  ASSERT_TRUE(WriteFile(dir.path() + "/data/blob.bin", bytes, 0644));

  ServerProcess server(dir.path(), {"start"});
  auto port = server.WaitListening();
  ASSERT_TRUE(port) << server.Stderr();

  // --tlsv sets the lowest version and --tls-max the highest, so each round can succeed with just
  // the one version.
  for (const char* version : {"1.2", "1.3"}) {
    auto page = curl(dir.path(), "first.pem", *port, "/",
                     {std::string("--tlsv") + version, "--tls-max", version});
    EXPECT_EQ(page.status, 0) << version << ": " << page.output;
    EXPECT_NE(page.output.find("<title>kilnyard-index</title>"), std::string::npos);
  }
  // TLS 1.1 offered by a client that would take it: the server refuses it.
  const std::string s_client =
      "openssl s_client -connect \"$1\" -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null";
  // Input from /dev/null ends s_client instead of leaving it waiting for something to send. The
  // port is passed as $1, so the command text needs no editing.
  auto old =
      RunCommand({"sh", "-c", s_client, "sh", "127.0.0.1:" + std::to_string(*port)}, dir.path());
  EXPECT_NE(old.status, 0) << old.output;
  // The alert comes from the server, which rules out a client that failed before it offered TLS
  // 1.1 at all.
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
  auto whole = curl(dir.path(), "first.pem", *port, "/artifacts/blob.bin", {"-o", "whole.bin"});
  ASSERT_EQ(whole.status, 0) << whole.output;
  EXPECT_EQ(ReadFile(dir.path() + "/whole.bin").value(), bytes);
  // Both ends of a range count: 140999 - 1000 + 1 = 140000 bytes, the length compared below.
  auto part = curl(dir.path(), "first.pem", *port, "/artifacts/blob.bin",
                   {"-r", "1000-140999", "-o", "part.bin"});
  ASSERT_EQ(part.status, 0) << part.output;
  EXPECT_EQ(ReadFile(dir.path() + "/part.bin").value(), bytes.substr(1000, 140000));

  // Plain HTTP on the TLS port gets no page, and the server goes on.
  EXPECT_NE(HttpRequest(*port, "GET", "/", {{"Host", "x"}}).status, 200);
  // Nor does a client that trusts another certificate.
  EXPECT_NE(curl(dir.path(), "second.pem", *port, "/").status, 0);
  // Repeats a request that worked before, to show that the failed ones above did not harm the
  // server.
  EXPECT_EQ(curl(dir.path(), "first.pem", *port, "/").status, 0);
}

TEST_F(Tls, HangupReloadsTheFilesAndKeepsThemWhenTheNewPairIsBad) {
  // The server reads copies named live.*, so first.pem and second.pem stay unchanged for curl to
  // trust.
  ASSERT_TRUE(
      WriteFile(dir.path() + "/live.pem", ReadFile(dir.path() + "/first.pem").value(), 0644));
  ASSERT_TRUE(
      WriteFile(dir.path() + "/live.key", ReadFile(dir.path() + "/first.key").value(), 0600));
  writeConfig(dir.path(), "live.pem", "live.key");
  ServerProcess server(dir.path(), {"start"});
  auto port = server.WaitListening();
  ASSERT_TRUE(port) << server.Stderr();
  EXPECT_EQ(curl(dir.path(), "first.pem", *port, "/").status, 0);

  // A renewal: the new pair serves new connections.
  ASSERT_TRUE(
      WriteFile(dir.path() + "/live.pem", ReadFile(dir.path() + "/second.pem").value(), 0644));
  ASSERT_TRUE(
      WriteFile(dir.path() + "/live.key", ReadFile(dir.path() + "/second.key").value(), 0600));
  // Sent only after both files are replaced, as the certificate and key have to match when they
  // are read.
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  // The signal is handled at a time of the server's choosing; without this wait the next request
  // could still meet the old pair.
  ASSERT_TRUE(server.WaitForLog("TLS certificate reloaded")) << server.Stderr();
  EXPECT_EQ(curl(dir.path(), "second.pem", *port, "/").status, 0);
  // The certificates are self-signed, so trusting one says nothing about the other: this failure
  // shows that the old one is no longer served.
  EXPECT_NE(curl(dir.path(), "first.pem", *port, "/").status, 0);

  // A broken renewal (the key of another certificate): logged, and the pair
  // in use stays.
  ASSERT_TRUE(
      WriteFile(dir.path() + "/live.pem", ReadFile(dir.path() + "/first.pem").value(), 0644));
  // live.pem now holds the first certificate while live.key still holds the second key.
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.WaitForLog("TLS certificate not reloaded")) << server.Stderr();
  EXPECT_NE(server.Stderr().find("TLSKey live.key does not belong to TLSCert live.pem"),
            std::string::npos)
      << server.Stderr();
  // Succeeds only if the pair from memory is served, since live.pem on disk is already the first
  // certificate.
  EXPECT_EQ(curl(dir.path(), "second.pem", *port, "/").status, 0);
}

TEST_F(Tls, FilesThatCannotServeAreFatalAndNamed) {
  ASSERT_TRUE(WriteFile(dir.path() + "/empty.pem", "", 0644));
  ASSERT_EQ(mkdir((dir.path() + "/adir").c_str(), 0755), 0);
  struct Case {
    std::string cert, key, message;
  };
  // The rows cover a missing file, a directory, an empty file, a certificate given as the key, the
  // key of another certificate and a pair that is only half set. Each message has to name the
  // setting at fault.
  const Case cases[] = {
      {"missing.pem", "first.key", "fatal TLSCert missing.pem: "},
      {"first.pem", "adir", "fatal TLSKey adir: "},
      {"empty.pem", "first.key", "fatal TLSCert empty.pem: no PEM certificate"},
      {"first.pem", "first.pem", "fatal TLSKey first.pem: no PEM private key"},
      {"first.pem", "second.key", "fatal TLSKey second.key does not belong to TLSCert first.pem"},
      {"first.pem", "", "fatal TLSKey is empty while TLSCert is set"},
  };
  // All cases share one directory, which works because the configuration is rewritten in each
  // round and a refused start leaves no database behind.
  for (const Case& c : cases) {
    writeConfig(dir.path(), c.cert, c.key);
    ServerProcess server(dir.path(), {"start"});
    EXPECT_EQ(server.WaitExit(), 1) << c.cert << " " << c.key;
    EXPECT_NE(server.Stderr().find(c.message), std::string::npos) << c.cert << " " << c.key << "\n"
                                                                  << server.Stderr();
    // Nothing was made before the check.
    EXPECT_FALSE(Exists(dir.path() + "/data/db.json")) << c.cert << " " << c.key;
  }
}

// A build's live output is a streamed reply of unknown length: chunked
// pieces as make prints them, here 2.5 MB in bursts, all of it over TLS.
TEST_F(TlsBuild, LiveOutputStreamsWholeOverTls) {
  BuildServerOptions options;
  options.locator = repo->url;
  // Full paths, because the files lie in this fixture's directory and the build server is set up
  // separately.
  options.settings = {{"TLSCert", dir.path() + "/first.pem"},
                      {"TLSKey", dir.path() + "/first.key"}};
  BuildServer kiln(options);
  ASSERT_NE(kiln.port, 0);
  const std::string ca = dir.path() + "/first.pem";
  auto started = curl(dir.path(), ca, kiln.port,
                      std::string("/build?branch=flood&token=") + k_build_server_token);
  ASSERT_EQ(started.status, 0) << started.output;
  // -N stops curl from holding back output. The request ends only when the server ends the reply,
  // so live.txt is complete once curl returns.
  auto log = curl(dir.path(), ca, kiln.port, "/build/0/log", {"-N", "-o", "live.txt"});
  ASSERT_EQ(log.status, 0) << log.output;
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, 0);
  const std::string streamed = ReadFile(dir.path() + "/live.txt").value();
  // Guards against an equal but short result: the log must be longer than 100000 flood lines.
  EXPECT_GT(streamed.size(), 100000 * std::string(k_flood_line).size());
  // The stored output starts with a newline that the streamed log does not carry, so it is put
  // back before comparing.
  EXPECT_EQ("\n" + streamed, builds[0]->Stdout);
}

}  // namespace
}  // namespace kilnyard::testing
