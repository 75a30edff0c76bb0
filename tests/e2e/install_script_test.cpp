// The default install script run for real, as root, in a throw-away root
// (a mount namespace with the host's /usr read-only and an empty /etc and
// /usr/local), with stub rc-service and rc-update that only record their
// calls: it installs a good build after checking its checksum, and leaves
// the host as it was for a failed build, a running build and a corrupted
// download; from a signing server it pins the key on the first install and
// refuses a build whose signature does not verify with the pinned key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::RunCommand;

// Sets up the root at $1 inside the new mount namespace (with the pinned
// allowed_signers $3 when given, without ssh-keygen when $4 is given), runs
// the script $2 in it and reports what the host holds afterwards.
constexpr const char* k_sandbox = R"(set -eu
R=$1
mount -t tmpfs none "$R"
mkdir -p "$R/usr" "$R/etc/init.d" "$R/dev" "$R/tmp" "$R/var/log"
ln -s usr/bin "$R/bin"
ln -s usr/lib "$R/lib"
ln -s usr/lib64 "$R/lib64"
ln -s usr/sbin "$R/sbin"
mount --bind /usr "$R/usr"
mount -o remount,bind,ro "$R/usr"
mount -t tmpfs none "$R/usr/local"
mkdir -p "$R/usr/local/bin" "$R/usr/local/sbin"
mount --bind /dev "$R/dev"
if [ -n "${4:-}" ]; then
  mount --bind /dev/null "$R/usr/bin/ssh-keygen"
fi
printf 'old binary\n' > "$R/usr/local/bin/fixture"
printf 'old service\n' > "$R/etc/init.d/fixture"
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$R/etc/passwd"
if [ -n "${3:-}" ]; then
  mkdir -p "$R/etc/fixture"
  cp "$3" "$R/etc/fixture/allowed_signers"
fi
for stub in rc-service rc-update; do
  printf '#!/bin/sh\necho "%s $*" >> /var/log/rc.log\n' "$stub" > "$R/usr/local/sbin/$stub"
  chmod +x "$R/usr/local/sbin/$stub"
done
cp "$2" "$R/tmp/install.sh"
set +e
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin chroot "$R" /bin/sh /tmp/install.sh \
  > "$R/tmp/out" 2>&1
echo "status=$?"
echo "--output"; cat "$R/tmp/out"
echo "--binary"; cat "$R/usr/local/bin/fixture"
echo "--service"; head -n 1 "$R/etc/init.d/fixture"
echo "--rc"; cat "$R/var/log/rc.log" 2>/dev/null
echo "--signers"; cat "$R/etc/fixture/allowed_signers" 2>/dev/null
echo "--end"
)";

struct Outcome {
  int status = -1;
  std::string output, binary, service, rc, signers;
};

std::string section(const std::string& text, const std::string& name) {
  const size_t at = text.find("--" + name + "\n");
  if (at == std::string::npos) return "";
  const size_t begin = at + name.size() + 3;
  return text.substr(begin, text.find("\n--", begin - 1) - begin + 1);
}

class InstallScriptE2ETest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    auto probe = RunCommand({"unshare", "--mount", "--fork", "true"});
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.output;
  }

  // Render /install.sh?id=`id` and run it in a fresh throw-away root. The
  // default text downloads over https; this server speaks plain HTTP.
  Outcome install(BuildServer& kiln, int id, const std::string& pinned = "",
                  bool without_ssh_keygen = false) {
    std::string script = kiln.Get("/install.sh?id=" + std::to_string(id)).body;
    const std::string from = "https://127.0.0.1:", to = "http://127.0.0.1:";
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at)) {
      script.replace(at, from.size(), to);
    }
    const std::string path = kiln.dir.path() + "/install-" + std::to_string(id) + ".sh";
    EXPECT_TRUE(WriteFile(path, script, 0644));
    const std::string root = kiln.dir.path() + "/root-" + std::to_string(id);
    fs::create_directories(root);
    std::string pinned_path;
    if (!pinned.empty()) {
      pinned_path = kiln.dir.path() + "/pinned-" + std::to_string(id);
      EXPECT_TRUE(WriteFile(pinned_path, pinned, 0644));
    }
    auto ran = RunCommand({"unshare", "--mount", "--fork", "sh", "-c", k_sandbox, "sh", root, path,
                           pinned_path, without_ssh_keygen ? "hide" : ""});
    Outcome out;
    const size_t status_at = ran.output.find("status=");
    EXPECT_NE(status_at, std::string::npos) << ran.output;
    if (status_at == std::string::npos) return out;
    out.status = std::stoi(ran.output.substr(status_at + 7));
    out.output = section(ran.output, "output");
    out.binary = section(ran.output, "binary");
    out.service = section(ran.output, "service");
    out.rc = section(ran.output, "rc");
    out.signers = section(ran.output, "signers");
    return out;
  }
};

TEST_F(InstallScriptE2ETest, InstallsOnlyAFinishedGoodBuildThatMatchesItsChecksum) {
  // The sandboxed build sees the cache, and no other directory of the host.
  repo->Commit("wait",
               {{"Makefile", testing::FixtureMakefile(
                                 "waiting", "wait",
                                 "@while [ ! -e \"$$KILNYARD_CACHE/release-wait\" ]; do sleep 0.1; "
                                 "done")}},
               "wait");
  BuildServerOptions options;
  options.locator = repo->url;
  BuildServer kiln(options);
  const std::string release = kiln.Data() + "/cache/release-wait";
  const std::string token = testing::k_build_server_token;
  const std::vector<std::string> branches = {"main", "fail", "topic"};
  for (size_t i = 0; i < branches.size(); ++i) {
    ASSERT_EQ(kiln.Get("/build?branch=" + branches[i] + "&token=" + token).status, 202);
    ASSERT_EQ(kiln.WaitFinished(i + 1).size(), i + 1);
  }
  auto builds = kiln.WaitFinished(3);
  ASSERT_EQ(builds.size(), 3u);
  ASSERT_EQ(builds[1]->Branch, "fail");
  // The download of build 2 no longer matches what the build published.
  const std::string topic_binary = kiln.Data() + "/" + builds[2]->Slug + "/fixture-linux-amd64";
  ASSERT_TRUE(Exists(kiln.Data() + "/" + builds[2]->Slug + "/SHA256SUMS"));
  ASSERT_TRUE(WriteFile(topic_binary, "tampered\n", 0755));
  ASSERT_EQ(kiln.Get("/build?branch=wait&token=" + token).status, 202);

  Outcome good = install(kiln, 0);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.binary, "main\n");
  EXPECT_EQ(good.service, "#!/sbin/openrc-run\n");
  EXPECT_NE(good.output.find("fixture-linux-amd64: OK"), std::string::npos) << good.output;
  EXPECT_NE(good.rc.find("rc-update add fixture"), std::string::npos) << good.rc;
  EXPECT_NE(good.rc.find("rc-service fixture start"), std::string::npos) << good.rc;

  struct Refusal {
    int id;
    std::string says;
  } refusals[] = {
      {1, "build 1 failed (exit status 2): not installed"},
      {2, "FAILED"},
      {3, "build 3 is still running: not installed"},
  };
  for (const Refusal& r : refusals) {
    Outcome out = install(kiln, r.id);
    EXPECT_EQ(out.status, 1) << r.id << "\n" << out.output;
    EXPECT_NE(out.output.find(r.says), std::string::npos) << r.id << "\n" << out.output;
    // Nothing replaced, nothing stopped or started.
    EXPECT_EQ(out.binary, "old binary\n") << r.id;
    EXPECT_EQ(out.service, "old service\n") << r.id;
    EXPECT_EQ(out.rc, "") << r.id;
  }
  ASSERT_TRUE(WriteFile(release, "", 0644));
  EXPECT_EQ(kiln.WaitFinished(4).size(), 4u);
}

TEST_F(InstallScriptE2ETest, PinsTheSigningKeyThenInstallsOnlyWhatItSigned) {
  testing::TempDir keys;
  for (const char* name : {"signing", "other"}) {
    auto made = RunCommand(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", keys.path() + "/" + name});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  BuildServerOptions options;
  options.locator = repo->url;
  options.settings = {{"SigningKey", keys.path() + "/signing"}};
  BuildServer kiln(options);
  const std::string token = testing::k_build_server_token;
  const std::vector<std::string> branches = {"main", "topic", "feature/x"};
  for (size_t i = 0; i < branches.size(); ++i) {
    ASSERT_EQ(kiln.Get("/build?branch=" + branches[i] + "&token=" + token).status, 202);
    ASSERT_EQ(kiln.WaitFinished(i + 1).size(), i + 1);
  }
  auto builds = kiln.WaitFinished(3);
  ASSERT_EQ(builds.size(), 3u);
  const std::string served_key = kiln.Get("/signing-key").body;
  ASSERT_NE(served_key.find("ssh-ed25519 "), std::string::npos) << served_key;
  auto fingerprintOf = [&](const std::string& pub) {
    auto listed = RunCommand({"ssh-keygen", "-l", "-f", pub});
    return listed.output.substr(listed.output.find(' ') + 1, 50);
  };
  const std::string server_fp = fingerprintOf(keys.path() + "/signing.pub");
  const std::string other_fp = fingerprintOf(keys.path() + "/other.pub");

  // First install: the server's key is pinned, and said so.
  Outcome first = install(kiln, 0);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.binary, "main\n");
  EXPECT_EQ(first.signers, served_key);
  EXPECT_NE(first.output.find("pinned the server's signing key SHA256:"), std::string::npos)
      << first.output;

  // Later installs check against the pinned key.
  Outcome second = install(kiln, 1, first.signers);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.binary, "topic\n");
  EXPECT_NE(second.output.find("SHA256SUMS signed by fixture"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("pinned"), std::string::npos) << second.output;

  // SHA256SUMS no longer what the server signed.
  const std::string sums = kiln.Data() + "/" + builds[2]->Slug + "/SHA256SUMS";
  auto text = ReadFile(sums);
  ASSERT_TRUE(text);
  ASSERT_TRUE(WriteFile(sums, *text + std::string(64, '0') + "  extra\n", 0644));

  struct Refusal {
    const char* name;
    int id;
    std::string pinned;
    std::vector<std::string> says;
    bool without_ssh_keygen = false;
  } refusals[] = {
      {"tampered SHA256SUMS", 2, first.signers, {"build 2: the signature", server_fp}},
      {"rotated key",
       1,
       "fixture " + *ReadFile(keys.path() + "/other.pub"),
       {"build 1: the signature", "trusted in /etc/fixture/allowed_signers: " + other_fp,
        "stated by the server: " + server_fp}},
      {"no ssh-keygen", 1, first.signers, {"needs ssh-keygen (package openssh-client)"}, true},
  };
  for (const Refusal& r : refusals) {
    Outcome out = install(kiln, r.id, r.pinned, r.without_ssh_keygen);
    EXPECT_EQ(out.status, 1) << r.name << "\n" << out.output;
    for (const std::string& part : r.says) {
      EXPECT_NE(out.output.find(part), std::string::npos) << r.name << ": " << part << "\n"
                                                          << out.output;
    }
    // Nothing replaced, the running service neither stopped nor started,
    // the pinned key kept.
    EXPECT_EQ(out.binary, "old binary\n") << r.name;
    EXPECT_EQ(out.service, "old service\n") << r.name;
    EXPECT_EQ(out.rc, "") << r.name;
    EXPECT_EQ(out.signers, r.pinned) << r.name;
  }
}

}  // namespace
}  // namespace kilnyard
