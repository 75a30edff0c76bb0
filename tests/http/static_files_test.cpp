/*
 * Runs ServeStatic against real files in a temporary directory and checks status, headers and body
 * of what would be sent. A request is built by makeRequest, answered for a StaticTree, and
 * flattened by Materialize, so replies held in memory and replies streamed from a file are
 * compared alike. File times are pinned to one fixed second, which the date conditions rely on.
 * Later tests put files and links outside the root or mark them hidden, and check that their
 * content does not come through. ParseRange is also tested alone, as a table.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/replies.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::http {
namespace {

using testing::Materialize;
using testing::SentReply;
using testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::time_t k_mtime = 1700000000;
// Has to name the same second as k_mtime: the conditional tests use neighbours one second before
// and after it.
constexpr const char* k_mtime_text = "Tue, 14 Nov 2023 22:13:20 GMT";

// The microseconds are zero because HTTP dates carry whole seconds. A failed assertion here
// returns from this helper only; the calling test goes on.
void setMtime(const std::string& path, std::time_t t) {
  timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// The time is set after the write, which would otherwise replace it with the present. Directories
// keep the time of their last change, so a test that checks a listing's date must pin the
// directory itself.
void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(WriteFile(path, content, 0644)) << path;
  setMtime(path, k_mtime);
}

// The tree at `root`, with nothing hidden.
StaticTree treeAt(std::string root) {
  StaticTree tree;
  tree.root = std::move(root);
  return tree;
}

// Fills in the parts that routing would otherwise provide: the path without its leading slash,
// both decoded and raw. Both get the same text here, so a test with escapes has to set raw_path
// itself.
Request makeRequest(std::string path, const Headers& headers = {},
                    beast_http::verb method = beast_http::verb::get) {
  Request req;
  req.message.method(method);
  req.message.target("/" + path);
  // set() replaces a field of the same name, so a header listed twice keeps only its last value.
  for (const auto& [name, value] : headers) req.message.set(name, value);
  // The copy must come before the move in the next statement, which leaves path unspecified.
  req.raw_path = path;
  req.path = std::move(path);
  return req;
}

// A tree with a build directory, as the artifact route sees it.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root sits one level below the temporary directory, which leaves room for files that are
    // outside the root yet still belong to the test.
    root = dir.path() + "/data";
    writeFile(root + "/build-x/app.txt", k_text);
    // The literal is split because E is a hex digit and would become part of the escape before it.
    writeFile(root + "/build-x/tool",
              "\x7f"
              "ELF\x02\x01\x01binary");
  }

  // Makes a new StaticTree for each call, so nothing a tree remembers carries over from one
  // request to the next. Tests about that memory, or about hidden files, build their own tree.
  SentReply get(std::string path, const Headers& headers = {},
                beast_http::verb method = beast_http::verb::get) {
    return Materialize(ServeStatic(treeAt(root), makeRequest(std::move(path), headers, method)));
  }

  // Twenty bytes whose offsets are easy to read off: digits stand at 0 to 9, and 'a' is at 10.
  // Bytes 10-12 are therefore "abc".
  static constexpr std::string_view k_text = "0123456789abcdefghij";
  TempDir dir;
  std::string root;
};

TEST_F(StaticFiles, FileWithItsHeaders) {
  SentReply r = get("build-x/app.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, k_text);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("content-length"), "20");
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.Header("last-modified"), k_mtime_text);

  // No extension: the type comes from the first bytes.
  SentReply tool = get("build-x/tool");
  EXPECT_EQ(tool.status, 200);
  EXPECT_EQ(tool.Header("content-type"), "application/octet-stream");
  writeFile(root + "/page", "<!DOCTYPE html><p>hi");
  EXPECT_EQ(get("page").Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(StaticFiles, HeadHasTheHeadersOfGet) {
  auto req = makeRequest("build-x/app.txt", {}, beast_http::verb::head);
  Reply reply = ServeStatic(treeAt(root), req);
  SentReply r = Materialize(reply);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "20");
  EXPECT_EQ(r.Header("last-modified"), k_mtime_text);
  // Ranges are for GET alone.
  r = get("build-x/app.txt", {{"Range", "bytes=0-1"}}, beast_http::verb::head);
  // Had the range been honoured, this would be a 206 with a length of 2.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "20");
}

TEST(ParseRange, Table) {
  using K = RangeRequest::Kind;
  struct Case {
    std::string value;
    uint64_t size;
    K kind;
    // The header gives first and last byte, both inclusive, while the result holds first and
    // length: "0-4" becomes {0, 5}.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first, length
  };
  // With a size of 20, "-3" means the last three bytes and starts at 17, "-30" is cut to the whole
  // file, and "10-99" ends at byte 19. A range starting at 20 is past the end. In the last row the
  // parts have 16 and 15 bytes, 31 together, more than the file, so the header is ignored.
  const Case cases[] = {
      {"bytes=0-4", 20, K::Ranges, {{0, 5}}},
      {"bytes=5-", 20, K::Ranges, {{5, 15}}},
      {"bytes=-3", 20, K::Ranges, {{17, 3}}},
      {"bytes=-30", 20, K::Ranges, {{0, 20}}},
      {"bytes=10-99", 20, K::Ranges, {{10, 10}}},
      {"BYTES=19-19", 20, K::Ranges, {{19, 1}}},
      {" bytes=0-0 , 2-3,,", 20, K::Ranges, {{0, 1}, {2, 2}}},
      {"bytes=15-16,0-1", 20, K::Ranges, {{15, 2}, {0, 2}}},
      // Unsatisfiable ones are dropped from a set with others.
      {"bytes=0-1,30-40", 20, K::Ranges, {{0, 2}}},
      {"bytes=20-", 20, K::Unsatisfiable, {}},
      {"bytes=20-30,40-50", 20, K::Unsatisfiable, {}},
      {"bytes=-0", 20, K::Unsatisfiable, {}},
      // Malformed or foreign: ignored.
      {"bytes=5-4", 20, K::Ignore, {}},
      {"bytes=", 20, K::Ignore, {}},
      {"bytes=,", 20, K::Ignore, {}},
      {"bytes=a-b", 20, K::Ignore, {}},
      {"bytes=1", 20, K::Ignore, {}},
      {"bytes=0-1-2", 20, K::Ignore, {}},
      {"bytes 0-1", 20, K::Ignore, {}},
      {"items=0-1", 20, K::Ignore, {}},
      {"bytes=--1", 20, K::Ignore, {}},
      {"bytes=+1-2", 20, K::Ignore, {}},
      {"bytes=99999999999999999999-", 20, K::Ignore, {}},
      {"bytes=0-99999999999999999999", 20, K::Ignore, {}},
      // Overlapping parts that add up to more than the whole: sent whole.
      {"bytes=0-15,5-19", 20, K::Ignore, {}},
  };
  for (const Case& c : cases) {
    RangeRequest got = ParseRange(c.value, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.value;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const ByteRange& r : got.ranges) ranges.emplace_back(r.first, r.length);
    // The ranges are compared only for this kind; for the others the test leaves open what the
    // list holds.
    if (c.kind == K::Ranges) {
      EXPECT_EQ(ranges, c.ranges) << c.value;
    }
  }
  // Over a hundred ranges: ignored, though each alone would do.
  std::string many = "bytes=0-0";
  // One range plus a hundred more makes 101. Cutting the last four characters, ",1-1", leaves
  // exactly 100, which is still accepted. The size of 1000 keeps the rule about the total length
  // out of play.
  for (int i = 1; i <= 100; ++i) many += ",1-1";
  EXPECT_EQ(ParseRange(many, 1000).kind, K::Ignore);
  EXPECT_EQ(ParseRange(many.substr(0, many.size() - 4), 1000).ranges.size(), 100u);
}

TEST_F(StaticFiles, OneRange) {
  SentReply r = get("build-x/app.txt", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "2345");
  EXPECT_EQ(r.Header("content-range"), "bytes 2-5/20");
  EXPECT_EQ(r.Header("content-length"), "4");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");

  // A suffix range: the last 4 of 20 bytes are 16 to 19.
  r = get("build-x/app.txt", {{"Range", "bytes=-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "ghij");
  EXPECT_EQ(r.Header("content-range"), "bytes 16-19/20");
}

TEST_F(StaticFiles, LargeFilesAreNotReadIntoMemory) {
  std::string big(size_t{300} * 1024, '\0');
  // A period of 23 shares no factor with the usual power-of-two block sizes, so a block that is
  // skipped, repeated or misplaced shows up as different bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  writeFile(root + "/big.bin", big);
  struct Case {
    Headers headers;
    int status;
    std::string body;
  };
  // Both ends of a range count, so 1000-200999 is 200000 bytes.
  const Case cases[] = {
      {{}, 200, big},
      {{{"Range", "bytes=1000-200999"}}, 206, big.substr(1000, 200000)},
  };
  for (const Case& c : cases) {
    Reply reply = ServeStatic(treeAt(root), makeRequest("big.bin", c.headers));
    // The variant is checked before Materialize, because afterwards a streamed reply looks the
    // same as one held in memory.
    ASSERT_TRUE(std::holds_alternative<FileReply>(reply));
    SentReply r = Materialize(reply);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes.
    EXPECT_TRUE(r.body == c.body);
  }
  // A small part of a large file is read like a small file.
  SentReply r = get("big.bin", {{"Range", "bytes=-5"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, big.substr(big.size() - 5));
  // The file has 300 * 1024 = 307200 bytes, so its last five start at 307195.
  EXPECT_EQ(r.Header("content-range"), "bytes 307195-307199/307200");
}

TEST_F(StaticFiles, SeveralRangesAsMultipart) {
  SentReply r = get("build-x/app.txt", {{"Range", "bytes=0-1, 10-12, -2"}});
  ASSERT_EQ(r.status, 206);
  const std::string type = r.Header("content-type");
  const std::string marker = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, marker.size()), marker);
  // The boundary is read back from the header since the test does not know it beforehand; the body
  // must then use the same one throughout.
  const std::string boundary = type.substr(marker.size());
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  std::string want;
  const std::pair<const char*, const char*> parts[] = {
      {"0-1/20", "01"}, {"10-12/20", "abc"}, {"18-19/20", "ij"}};
  for (const auto& [range, data] : parts) {
    // The first delimiter has no line break before it, the later ones do, as the break belongs to
    // the delimiter and not to the data of the part before. The closing one adds two dashes.
    want += (want.empty() ? "--" : "\r\n--") + boundary +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes " + range +
            "\r\n\r\n" + data;
  }
  want += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, want);
}

TEST_F(StaticFiles, UnsatisfiableAndIgnoredRanges) {
  SentReply r = get("build-x/app.txt", {{"Range", "bytes=20-,30-40"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("content-range"), "bytes */20");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");

  // The end lies before the start, which makes the header malformed rather than unsatisfiable: the
  // whole file is sent, not an error.
  r = get("build-x/app.txt", {{"Range", "bytes=9-3"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, k_text);

  // A zero-length file has nothing to range over.
  writeFile(root + "/empty.txt", "");
  r = get("empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "0");
}

TEST_F(StaticFiles, IfRange) {
  struct Case {
    std::string if_range;
    int status;
  };
  // The date must match exactly. Even a later one gives the whole file, unlike If-Modified-Since,
  // because a client joining a part to its old copy needs to know that the copy is of this very
  // file. A value that fails to match is no error; it only cancels the range.
  const Case cases[] = {
      {k_mtime_text, 206},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"Tue, 14 Nov 2023 22:13:21 GMT", 200},
      {"\"some-etag\"", 200},
      {"W/\"weak\"", 200},
      {"not a date", 200},
  };
  for (const Case& c : cases) {
    SentReply r = get("build-x/app.txt", {{"Range", "bytes=0-0"}, {"If-Range", c.if_range}});
    EXPECT_EQ(r.status, c.status) << c.if_range;
    EXPECT_EQ(r.body, c.status == 206 ? "0" : std::string(k_text)) << c.if_range;
  }
}

TEST_F(StaticFiles, ConditionalRequests) {
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string after = "Tue, 14 Nov 2023 22:13:21 GMT";
  struct Case {
    Headers headers;
    int status;
  };
  // The three accepted spellings of a date are the ones HTTP defines: the usual form, the older
  // one with the full weekday, and that of asctime. A date that cannot be parsed makes the
  // condition vanish, hence 200 for "yesterday" and "garbage". "*" matches any existing file,
  // whereas a concrete tag matches none here.
  const Case cases[] = {
      {{{"If-Modified-Since", k_mtime_text}}, 304},
      {{{"If-Modified-Since", after}}, 304},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", k_mtime_text}}, 200},
      {{{"If-Unmodified-Since", "garbage"}}, 200},
      // If-None-Match wins over If-Modified-Since; we send no entity tags.
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", k_mtime_text}}, 200},
      // If-Match wins over If-Unmodified-Since.
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      // A failed If-Unmodified-Since comes before a matching If-Modified-Since.
      {{{"If-Unmodified-Since", before}, {"If-Modified-Since", after}}, 412},
      // A range does not outrank a 304.
      {{{"If-Modified-Since", k_mtime_text}, {"Range", "bytes=0-1"}}, 304},
  };
  for (const Case& c : cases) {
    SentReply r = get("build-x/app.txt", c.headers);
    std::string desc;
    for (const auto& [k, v] : c.headers) desc += k + ": " + v + "; ";
    EXPECT_EQ(r.status, c.status) << desc;
    // A 304 only confirms the copy the client has, so it carries the date but neither a body nor a
    // length.
    if (r.status == 304) {
      EXPECT_EQ(r.body, "") << desc;
      EXPECT_EQ(r.Header("last-modified"), k_mtime_text) << desc;
      EXPECT_EQ(r.Header("content-length"), "") << desc;
    }
  }
}

TEST_F(StaticFiles, DirectoryListing) {
  writeFile(root + "/build-x/sub/inner.txt", "x");
  writeFile(root + "/build-x/a <b>&\"c'.txt", "x");
  writeFile(root + "/build-x/with:colon", "x");
  writeFile(root + "/build-x/.hidden", "x");
  std::filesystem::create_directory_symlink("sub", root + "/build-x/link-to-dir");
  // Must follow the creation of the entries, since adding one updates the time of the directory.
  setMtime(root + "/build-x", k_mtime);

  SentReply r = get("build-x/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("last-modified"), k_mtime_text);
  // Names are escaped twice over, by percent codes in the href and by entities in the text. The
  // colon is escaped in the href because "with:colon" would otherwise be read as a URL with the
  // scheme "with". Directories, and links to them, end in a slash. The array is in byte order,
  // where a space sorts before 'p' and so "a <b>" before "app.txt".
  const std::string links[] = {
      "<a href=\".hidden\">.hidden</a>",
      "<a href=\"a%20%3Cb%3E%26%22c%27.txt\">a &lt;b&gt;&amp;&#34;c&#39;.txt</a>",
      "<a href=\"app.txt\">app.txt</a>",
      "<a href=\"link-to-dir/\">link-to-dir/</a>",
      "<a href=\"sub/\">sub/</a>",
      "<a href=\"tool\">tool</a>",
      "<a href=\"with%3Acolon\">with:colon</a>",
  };
  size_t at = 0;
  for (const std::string& link : links) {
    size_t found = r.body.find(link);
    ASSERT_NE(found, std::string::npos) << link << "\n" << r.body;
    // Finding each link after the one before proves the order as well as the presence.
    EXPECT_GT(found, at) << "out of order: " << link;
    at = found;
  }

  EXPECT_EQ(get("build-x/", {{"If-Modified-Since", k_mtime_text}}).status, 304);
  EXPECT_EQ(get("").status, 200);
  EXPECT_NE(get("").body.find("<a href=\"build-x/\">build-x/</a>"), std::string::npos);
}

TEST_F(StaticFiles, RedirectsAndIndex) {
  writeFile(root + "/site/index.html", "<p>home");
  writeFile(root + "/dir with space/f", "x");
  struct Case {
    std::string path;
    std::string raw;
    std::string query;
    int status;
    std::string location;
  };
  // Locations are relative, so they hold under whatever prefix the tree is served. From
  // "build-x/app.txt/" the way back is "../app.txt", as the trailing slash makes the file name
  // count as a directory. They are built from the raw path, which keeps "%20" escaped.
  // "index.html" redirects although the root has no such file, so the name decides before the disk
  // is looked at.
  const Case cases[] = {
      {"build-x", "build-x", "", 301, "build-x/"},
      {"build-x", "build-x", "a=1", 301, "build-x/?a=1"},
      {"dir with space", "dir%20with%20space", "", 301, "dir%20with%20space/"},
      {"site/index.html", "site/index.html", "", 301, "./"},
      {"index.html", "index.html", "", 301, "./"},
      {"build-x/app.txt/", "build-x/app.txt/", "", 301, "../app.txt"},
      {"missing/", "missing/", "", 404, ""},
      {"missing", "missing", "", 404, ""},
      {"build-x/app.txt/more", "build-x/app.txt/more", "", 404, ""},
  };
  for (const Case& c : cases) {
    Request req = makeRequest(c.path);
    req.raw_path = c.raw;
    req.query = c.query;
    SentReply r = Materialize(ServeStatic(treeAt(root), req));
    EXPECT_EQ(r.status, c.status) << c.path;
    // For the 404 rows this checks that no Location is sent at all.
    EXPECT_EQ(r.Header("location"), c.location) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }

  SentReply index = get("site/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>home");
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(StaticFiles, HostilePathsStayInsideTheRoot) {
  // The same name inside and outside the root: only the inside one may show.
  writeFile(dir.path() + "/secret.txt", "OUTSIDE-SECRET");
  // Served under the same name as the outside file, so a reply shows by its content which of the
  // two was opened.
  writeFile(root + "/secret.txt", "inside");
  writeFile(root + "/a/b/keep.txt", "x");
  // Decoded paths, as they reach the file tree after the one decoding.
  const std::string paths[] = {
      "../secret.txt",
      "/../secret.txt",
      "../../../../../../secret.txt",
      "a/../../secret.txt",
      "a/b/../../../secret.txt",
      "./../secret.txt",
      "..//../secret.txt",
      "..\\secret.txt",
      "a\\..\\..\\secret.txt",
      "%2e%2e/secret.txt",
      "%2e%2e%2fsecret.txt",
      "..%2fsecret.txt",
      "\xc0\xae\xc0\xae/secret.txt",
      "\xe0\x80\xae\xe0\x80\xae/secret.txt",
      std::string("..\0/secret.txt", 14),
      std::string("a/\0/../../secret.txt", 20),
      ".../secret.txt",
      "../",
      "..",
      "../data/../secret.txt",
  };
  // The status is left open, since a path may be held at the root and find the inside file, find a
  // directory, or find nothing. What counts is that the outside text is absent and that a plain
  // text answer is the inside file; listings come as HTML and skip the second check.
  for (const std::string& path : paths) {
    SentReply r = get(path);
    EXPECT_EQ(r.body.find("OUTSIDE-SECRET"), std::string::npos) << path;
    if (r.status == 200 && r.Header("content-type").starts_with("text/plain")) {
      EXPECT_EQ(r.body, "inside") << path;
    }
  }
  // The length of 11 keeps the NUL as part of the name. Passed on as a C string, the name would
  // end before it and open secret.txt.
  EXPECT_EQ(get(std::string("secret.txt\0", 11)).status, 404);
  // A ".." at the top stays at the root instead of failing, as in a URL.
  EXPECT_EQ(get("../secret.txt").body, "inside");
}

TEST_F(StaticFiles, RelativeLinksInsideTheTreeAreServed) {
  namespace fs = std::filesystem;
  fs::create_symlink("build-x/app.txt", root + "/latest.txt");
  fs::create_directories(root + "/sub");
  // A link's target is resolved from the directory that holds the link, so this one climbs from
  // sub to the root and comes down in build-x without leaving the tree.
  fs::create_symlink("../build-x", root + "/sub/up");
  EXPECT_EQ(get("latest.txt").body, k_text);
  EXPECT_EQ(get("sub/up/app.txt").body, k_text);
  SentReply listing = get("sub/");
  EXPECT_NE(listing.body.find("<a href=\"up/\">up/</a>"), std::string::npos) << listing.body;
}

TEST_F(StaticFiles, LinksOutOfTheTreeAreNotFollowed) {
  namespace fs = std::filesystem;
  // What a build could leave in its artifacts: links to the host's root, to
  // files beside the data directory, and to directories outside it.
  writeFile(dir.path() + "/config.json", "OUTSIDE-SECRET");
  fs::create_symlink("/", root + "/build-x/root");
  fs::create_symlink("../../config.json", root + "/build-x/config");
  fs::create_symlink(dir.path() + "/config.json", root + "/build-x/abs");
  // This link leads from build-x to the root itself and so stays inside. The paths through it give
  // 404 because the root has no config.json and no entry "up", not because the link is refused.
  fs::create_symlink("..", root + "/build-x/up");
  fs::create_symlink(dir.path(), root + "/build-x/outdir");
  for (const std::string path :
       {"build-x/root/etc/passwd", "build-x/root/", "build-x/config", "build-x/abs",
        "build-x/up/config.json", "build-x/up/up/config.json", "build-x/outdir/",
        "build-x/outdir/config.json"}) {
    SentReply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("OUTSIDE-SECRET"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
  }
  // Links that lead out are listed as plain entries, not as directories.
  SentReply listing = get("build-x/");
  // The missing slash is the difference: "root" points to a directory, but one outside the tree,
  // while "up" points to one inside.
  EXPECT_NE(listing.body.find("<a href=\"root\">root</a>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("<a href=\"up/\">up/</a>"), std::string::npos) << listing.body;
}

TEST_F(StaticFiles, HiddenFilesAreNeitherServedNorListed) {
  namespace fs = std::filesystem;
  writeFile(root + "/config.json", "SECRET-TOKEN");
  writeFile(root + "/.db.json.tmp-12-3", "half a save");
  writeFile(root + "/db.json", "[]\n");
  fs::create_symlink("../config.json", root + "/build-x/config");
  // A hard link is the same file under another name, with no target to follow. It can be
  // recognised as hidden only by the identity of the file, not by its path.
  fs::create_hard_link(root + "/config.json", root + "/build-x/hard");
  fs::create_symlink("../.db.json.tmp-12-3", root + "/build-x/half");
  writeFile(root + "/site/keep.txt", "x");
  fs::create_symlink("../config.json", root + "/site/index.html");
  // The second member holds beginnings of hidden names, the third whole paths of hidden files.
  // "db.json" has no leading dot and does not match the prefix, so it stays visible.
  const StaticTree tree{root, {".db.json.tmp-"}, {root + "/config.json"}};
  auto serve = [&](const std::string& path) {
    return Materialize(ServeStatic(tree, makeRequest(path)));
  };
  // The hidden files are reached here by their own names, through links and by way of "..". All
  // must look like missing files, so that the reply does not tell that they exist.
  for (const std::string path : {"config.json", "build-x/config", "build-x/hard", "build-x/half",
                                 ".db.json.tmp-12-3", "build-x/../.db.json.tmp-12-3"}) {
    SentReply r = serve(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("SECRET-TOKEN"), std::string::npos) << path;
  }
  EXPECT_EQ(serve("db.json").status, 200);
  const std::string listing = serve("").body;
  EXPECT_EQ(listing.find("config.json"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".db.json.tmp"), std::string::npos) << listing;
  EXPECT_NE(listing.find("db.json"), std::string::npos) << listing;
  EXPECT_EQ(serve("build-x/").body.find("hard"), std::string::npos);
  // An index.html that is a hidden file is not served in the directory's place.
  SentReply site = serve("site/");
  EXPECT_EQ(site.body.find("SECRET-TOKEN"), std::string::npos);
  // Seeing keep.txt shows that the directory was listed in place of the refused index.
  EXPECT_NE(site.body.find("keep.txt"), std::string::npos);
}

// The tree keeps its root open between requests: a root directory replaced
// since is looked in again.
TEST_F(StaticFiles, ReplacedRootIsFoundAgain) {
  // One tree serves all the requests below; get() would make a new one each time and prove
  // nothing.
  const StaticTree tree = treeAt(root);
  EXPECT_EQ(Materialize(ServeStatic(tree, makeRequest("build-x/app.txt"))).status, 200);
  // A renamed directory keeps its identity, so a descriptor opened earlier would go on reading
  // from "moved". The final 404 shows that the old directory is no longer used.
  std::filesystem::rename(root, dir.path() + "/moved");
  writeFile(root + "/build-y/new.txt", "new");
  SentReply r = Materialize(ServeStatic(tree, makeRequest("build-y/new.txt")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "new");
  EXPECT_EQ(Materialize(ServeStatic(tree, makeRequest("build-x/app.txt"))).status, 404);
}

TEST_F(StaticFiles, SpecialFilesAreNotServed) {
  // Opening a FIFO for reading would wait for a writer.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(get("fifo").status, 404);
}

TEST_F(StaticFiles, EmptyRootIsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. It is restored before the expectations,
  // but only after Materialize has read the reply, so that the file is found and later tests start
  // from where they expect to be.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  SentReply r = Materialize(ServeStatic(treeAt(""), makeRequest("build-x/app.txt")));
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, k_text);
}

}  // namespace
}  // namespace kilnyard::http
