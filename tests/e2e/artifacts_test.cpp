// The artifact service of the real binary over loopback: listings, redirects,
// downloads, ranges, conditional requests, hostile paths, and memory that
// stays flat while a large file goes out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_slug = "build-main-0123456789abcdef0123456789abcdef01234567";

// Kilobytes of `field` ("VmRSS", "VmHWM") in /proc/`pid`/status.
long procStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class ArtifactsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.path() + "/data";
    build = data + "/" + k_slug;
    fs::create_directories(build + "/docs");
    fs::create_directories(data + "/build-ab12cd");  // a work directory
    fs::copy_file(KilnyardBinary(), build + "/kilnyard-linux-amd64");
    ASSERT_TRUE(WriteFile(build + "/README.txt", "read me\n", 0644));
    ASSERT_TRUE(WriteFile(build + "/docs/index.html", "<!doctype html><p>docs", 0644));
    ASSERT_TRUE(WriteFile(dir.path() + "/secret.txt", "OUTSIDE-SECRET", 0644));
    ASSERT_TRUE(WriteFile(dir.path() + "/config.json",
                          R"({"Addr": "127.0.0.1:0", "DataDir": "data"})", 0600));
    server.emplace(dir.path(), std::vector<std::string>{"start", "--addr", "127.0.0.1:0"});
    auto listening = server->WaitListening();
    ASSERT_TRUE(listening) << server->Stderr();
    port = *listening;
  }

  HttpReply get(const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return HttpRequest(port, "GET", target, headers);
  }

  TempDir dir;
  std::string data, build;
  std::optional<ServerProcess> server;
  int port = 0;
};

TEST_F(ArtifactsE2E, ListsABuildAndTheDataDirectory) {
  HttpReply r = get(std::string("/artifacts/") + k_slug + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  const size_t readme = r.body.find("<a href=\"README.txt\">README.txt</a>");
  const size_t docs = r.body.find("<a href=\"docs/\">docs/</a>");
  const size_t exe = r.body.find("<a href=\"kilnyard-linux-amd64\">kilnyard-linux-amd64</a>");
  ASSERT_NE(readme, std::string::npos) << r.body;
  ASSERT_NE(docs, std::string::npos) << r.body;
  ASSERT_NE(exe, std::string::npos) << r.body;
  EXPECT_LT(readme, docs);
  EXPECT_LT(docs, exe);

  r = get("/artifacts/");
  EXPECT_EQ(r.status, 200);
  for (const std::string& entry :
       {std::string(k_slug) + "/", std::string("build-ab12cd/"), std::string("db.json")}) {
    EXPECT_NE(r.body.find("\">" + entry + "</a>"), std::string::npos) << entry << "\n" << r.body;
  }
  EXPECT_TRUE(server->WaitForLog(std::string("info artifact server - ") + k_slug + "/\n"));
  EXPECT_TRUE(server->WaitForLog("info artifact server - \n"));
}

TEST_F(ArtifactsE2E, Redirects) {
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"/artifacts", "/artifacts/"},
      {std::string("/artifacts/") + k_slug, std::string(k_slug) + "/"},
      {std::string("/artifacts/") + k_slug + "/docs/index.html", "./"},
      {std::string("/artifacts/") + k_slug + "/README.txt/", "../README.txt"},
  };
  for (const Case& c : cases) {
    HttpReply r = get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("location"), c.location) << c.target;
  }
  HttpReply index = get(std::string("/artifacts/") + k_slug + "/docs/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><p>docs");
  HttpReply missing = get("/artifacts/build-none/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(ArtifactsE2E, DownloadsTheExecutableByteForByte) {
  const std::string target = std::string("/artifacts/") + k_slug + "/kilnyard-linux-amd64";
  const std::string want = ReadFile(KilnyardBinary()).value();
  HttpReply r = get(target);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.Header("content-length"), std::to_string(want.size()));
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_FALSE(r.Header("last-modified").empty());
  EXPECT_TRUE(r.body == want) << "body differs from the file";

  HttpReply head = HttpRequest(port, "HEAD", target);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"content-type", "content-length", "last-modified", "accept-ranges"}) {
    EXPECT_EQ(head.Header(name), r.Header(name)) << name;
  }
}

TEST_F(ArtifactsE2E, RangesAndConditionalRequests) {
  const std::string target = std::string("/artifacts/") + k_slug + "/kilnyard-linux-amd64";
  const std::string file = ReadFile(KilnyardBinary()).value();
  const std::string size = std::to_string(file.size());

  HttpReply one = get(target, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body,
            "\x7f"
            "ELF");
  EXPECT_EQ(one.Header("content-range"), "bytes 0-3/" + size);

  HttpReply tail = get(target, {{"Range", "bytes=-1000"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == file.substr(file.size() - 1000));

  HttpReply several = get(target, {{"Range", "bytes=1-3,100-199"}});
  EXPECT_EQ(several.status, 206);
  EXPECT_EQ(several.Header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(several.body.find("Content-Range: bytes 1-3/" + size + "\r\n\r\nELF\r\n--"),
            std::string::npos);
  EXPECT_NE(several.body.find("Content-Range: bytes 100-199/" + size + "\r\n\r\n" +
                              file.substr(100, 100) + "\r\n--"),
            std::string::npos);

  HttpReply none = get(target, {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.Header("content-range"), "bytes */" + size);

  const std::string modified = get(target).Header("last-modified");
  HttpReply not_modified = get(target, {{"If-Modified-Since", modified}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.Header("content-length"), "");
  EXPECT_EQ(not_modified.Header("last-modified"), modified);
  EXPECT_EQ(get(target, {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 412);
  HttpReply ranged = get(target, {{"Range", "bytes=0-0"}, {"If-Range", modified}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(get(target, {{"Range", "bytes=0-0"}, {"If-Range", "\"x\""}}).status, 200);
}

TEST_F(ArtifactsE2E, RepliesFollowEachOtherOnOneConnection) {
  ASSERT_TRUE(WriteFile(data + "/small.txt", "0123456789", 0644));
  // Large enough to go out with sendfile.
  const std::string big(size_t{200} * 1024, 'B');
  ASSERT_TRUE(WriteFile(data + "/big.bin", big, 0644));
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string raw = "GET /artifacts/small.txt HTTP/1.1\r\n" + host + "\r\n" +
                          "HEAD /artifacts/big.bin HTTP/1.1\r\n" + host + "\r\n" +
                          "GET /artifacts/big.bin HTTP/1.1\r\n" + host + "\r\n" +
                          "GET /artifacts/small.txt HTTP/1.1\r\n" + host +
                          "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n\r\n" +
                          "HEAD /artifacts/small.txt HTTP/1.1\r\n" + host + "\r\n" +
                          "GET /artifacts/small.txt HTTP/1.1\r\n" + host +
                          "Range: bytes=2-4,7-8\r\n\r\n" + "GET /artifacts/small.txt HTTP/1.1\r\n" +
                          host + "Range: bytes=3-5\r\nConnection: close\r\n\r\n";
  const std::string got = RawExchange(port, raw);
  size_t at = 0;
  auto next = [&](const std::string& text) {
    size_t found = got.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << "\nin:\n" << got;
    if (found != std::string::npos) at = found + text.size();
  };
  next("HTTP/1.1 200 OK\r\n");
  next("\r\n\r\n0123456789HTTP/1.1 200 OK\r\n");
  next("Content-Length: 204800\r\n");
  next("\r\n\r\nHTTP/1.1 200 OK\r\n");
  next("\r\n\r\n" + big + "HTTP/1.1 304 Not Modified\r\n");
  next("\r\n\r\nHTTP/1.1 200 OK\r\n");
  next("Content-Length: 10\r\n");
  next("\r\n\r\nHTTP/1.1 206 Partial Content\r\n");
  next("Content-Range: bytes 2-4/10\r\n\r\n234\r\n--");
  next("Content-Range: bytes 7-8/10\r\n\r\n78\r\n--");
  next("--\r\nHTTP/1.1 206 Partial Content\r\n");
  next("\r\n\r\n345");
  EXPECT_EQ(at, got.size());
}

TEST_F(ArtifactsE2E, HostileTargetsStayInsideTheDataDirectory) {
  const std::string targets[] = {
      "/artifacts/../secret.txt",
      "/artifacts/../../secret.txt",
      "/artifacts/%2e%2e/secret.txt",
      "/artifacts/%2e%2e%2fsecret.txt",
      "/artifacts/%252e%252e%252fsecret.txt",
      "/artifacts/..%5csecret.txt",
      "/artifacts/..\\secret.txt",
      "/artifacts/%c0%ae%c0%ae/secret.txt",
      "/artifacts/..%00/secret.txt",
      "/artifacts/%2f%2e%2e%2fsecret.txt",
      "/artifacts/build-ab12cd/%2e%2e/%2e%2e/secret.txt",
      "/artifacts//../secret.txt",
  };
  for (const std::string& target : targets) {
    const std::string got = RawExchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.find("OUTSIDE-SECRET"), std::string::npos) << target;
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << target << ": " << got;
  }
  // Control bytes in a path do not reach the log as such.
  EXPECT_EQ(get("/artifacts/a%0Ainfo%20forged").status, 404);
  EXPECT_TRUE(server->WaitForLog("info artifact server - a%0Ainfo forged\n"));
  EXPECT_EQ(server->Stderr().find("\ninfo forged"), std::string::npos);
}

TEST_F(ArtifactsE2E, LargeFileWithFlatMemory) {
  constexpr size_t k_size = 64 << 20;
  {
    std::ofstream out(data + "/large.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < k_size / chunk.size(); ++i) {
      for (size_t j = 0; j < chunk.size(); j += 4096) chunk[j] = static_cast<char>(i + j / 4096);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  // Warm up: the first request touches what every request needs.
  ASSERT_EQ(get("/artifacts/" + std::string(k_slug) + "/README.txt").status, 200);
  const long peak_before = procStatusKb(server->pid(), "VmHWM");
  ASSERT_GT(peak_before, 0);
  HttpReply r = get("/artifacts/large.bin");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), k_size);
  EXPECT_EQ(r.body[(5 << 20) + 4096], static_cast<char>(5 + 1));
  const long peak_after = procStatusKb(server->pid(), "VmHWM");
  const long rss_after = procStatusKb(server->pid(), "VmRSS");
  // Far less than the file: nothing of it is held in the process.
  EXPECT_LT(peak_after - peak_before, 8 * 1024) << "VmHWM before " << peak_before << " kB, after "
                                                << peak_after << " kB, VmRSS " << rss_after;
}

}  // namespace
}  // namespace kilnyard::testing
