/*
 * Checks the HTML that the index and the build pages send, mostly by adding made-up builds to a
 * service and fetching pages through its routes. PagesTest holds that service and two helpers that
 * cut the index into rows, one of which the paging test borrows. The tests compare exact text
 * where layout and escaping matter and look for fragments elsewhere, and some follow a page's own
 * links the way a browser would. The last test calls the renderer directly with templates that
 * fail.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "store/build_log.h"
#include "store/config.h"
#include "support/tempdir.h"
#include "support/web_client.h"
#include "templating/template.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using testing::MakeBuild;
using testing::Outcome;
using testing::SentReply;

// Shared by no row of data: the empty-log test looks for it directly before the end of the table.
constexpr const char* k_header_row =
    "<tr><th>Status</th><th>Build Created</th><th>Branch</th><th>Commit</th>"
    "<th>Commit Time</th><th>Actions</th></tr>";

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.RepoName = "kilnyard";
    // Contains '&', '<' and '>' so that a page that forgot to escape the URL would show it.
    config.RepoLocator = "https://git.example/k&y/<repo>.git";
    config.DataDir = dir.path() + "/data";
    fs::create_directory(config.DataDir);
    // The client is optional because it takes the finished config, which is not ready until the
    // lines above have run.
    client.emplace(config);
  }

  void add(const std::shared_ptr<Build>& b) { client->Add(*b); }
  // Gives the records in the log's order, by which tests reach build i as element i.
  BuildList builds() { return client->service().log.Snapshot(); }

  // The IDs of the index page's rows, in page order.
 public:
  // Takes the number out of each cell that opens with a build link, so the order found is the
  // order on the page. It is public and static because the paging test is outside this fixture and
  // calls it by class name.
  static std::vector<int> rowIds(const std::string& body) {
    std::vector<int> ids;
    static const std::regex k_commit_link("<td><a href=\"/build/(\\d+)\">");
    for (std::sregex_iterator it(body.begin(), body.end(), k_commit_link), end; it != end; ++it) {
      ids.push_back(std::stoi((*it)[1]));
    }
    return ids;
  }

  // The index page's row for build `id`.
 protected:
  // Finds the build's link, then goes back to the "<tr>" before it and on to the "</tr>" after it;
  // the 5 takes in that closing tag. The quote that ends the link keeps build 1 from matching
  // build 10. A build not on the page gives an empty string.
  static std::string row(const std::string& body, int id) {
    const size_t link = body.find("<a href=\"/build/" + std::to_string(id) + "\">");
    if (link == std::string::npos) return "";
    const size_t start = body.rfind("<tr>", link);
    return body.substr(start, body.find("</tr>", link) + 5 - start);
  }

  // Declared before the client, so that the directory is removed after the client has been
  // destroyed.
  testing::TempDir dir;
  Config config;
  std::optional<testing::RouteClient> client;
};

TEST_F(PagesTest, EmptyLogShowsFactsAndHeaderOnly) {
  SentReply r = client->Get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  const std::string& b = r.body;
  // rfind with position 0 can match at the start alone, so this tests for a prefix without
  // searching the whole page.
  EXPECT_EQ(b.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u) << b;
  for (const char* part : {
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>kilnyard-index</title>",
           "<tr><td>Repo name</td><td>kilnyard</td></tr>",
           "<tr><td>URL</td><td>https://git.example/k&amp;y/&lt;repo&gt;.git</td></tr>",
           "<tr><td>Cut a build from main:</td><td><a href=\"/build?branch=main\">"
           "GET https://ci.example:8443/build?branch=main</a></td></tr>",
           "<tr><td>Cut a build from other-branch:</td><td>"
           "GET https://ci.example:8443/build?branch=other-branch&amp;token=TOKEN</td></tr>",
           "<div style=\"height: 20px\"></div>\n<a href=\"/\">refresh</a>",
           "getElementById(\"curr-time\").textContent = new Date().toISOString();\n}, 1000);",
       }) {
    EXPECT_NE(b.find(part), std::string::npos) << part << "\n" << b;
  }
  // The index carries no stylesheet link, unlike the build page.
  EXPECT_EQ(b.find("stylesheet"), std::string::npos);
  // The time itself differs from run to run, so its form is matched, not its value.
  EXPECT_TRUE(std::regex_search(b, std::regex("<td>Current time:</td><td id=\"curr-time\">"
                                              "\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\+00</td>")))
      << b;
  // The build table holds its header row and nothing else.
  EXPECT_NE(b.find(std::string(k_header_row) + "\n</table>"), std::string::npos) << b;
}

TEST_F(PagesTest, RowsNewestFirstWithStatusMarks) {
  // Log order differs from creation order; 0, 1 and 3 share a second.
  add(MakeBuild(0, "main", "2025-03-07T14:05:09.1Z", Outcome::Passed));
  add(MakeBuild(1, "topic", "2025-03-07T14:05:09.9Z", Outcome::Failed));
  add(MakeBuild(2, "main", "2025-03-01T00:00:00Z", Outcome::Running));
  // Exit status -1 has to get the same red mark as any other failure.
  auto cancelled = MakeBuild(3, "x", "2025-03-07T14:05:09.5Z", Outcome::Failed);
  cancelled->StatusCode = -1;
  add(cancelled);
  add(MakeBuild(4, "y", "2025-03-08T00:00:00Z", Outcome::Running));

  SentReply r = client->Get("/");
  ASSERT_EQ(r.status, 200);
  // Sorted by the exact instant: 4 is a day later, then within one second come .9 (1), .5 (3) and
  // .1 (0), and 2 is the oldest. Sorting by whole seconds would leave the middle three in doubt.
  EXPECT_EQ(rowIds(r.body), (std::vector<int>{4, 1, 3, 0, 2}));
  // One row in full. The link text is the first eight characters of the commit hash, while the
  // artifacts link has the whole hash. The commit time is an hour before the creation time.
  EXPECT_EQ(row(r.body, 0),
            "<tr>\n"
            "<td><svg width=\"16\" height=\"16\" role=\"img\" aria-label=\"success\">"
            "<title>success</title><circle cx=\"8\" cy=\"8\" r=\"4\" "
            "stroke-width=\"3\" fill=\"green\" stroke=\"green\"/></svg></td>\n"
            "<td>03/07 14:05:09 +00</td>\n"
            "<td>main</td>\n"
            "<td><a href=\"/build/0\">c0de0000</a></td>\n"
            "<td>03/07 13:05:09 +00</td>\n"
            "<td><a href=\"/artifacts/build-main-c0de0000eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\">"
            "artifacts</a> <a href=\"/install.sh?id=0\">install.sh</a> "
            "<a href=\"/test.sh?id=0\">test.sh</a></td>\n"
            "</tr>");
  // Each mark carries its meaning as text too, for screen readers and hover.
  struct Mark {
    std::string colours;
    std::string meaning;
  };
  const Mark green{"fill=\"green\" stroke=\"green\"", "success"};
  const Mark red{"fill=\"red\" stroke=\"red\"", "failure"};
  const Mark white{"fill=\"white\" stroke=\"black\"", "running"};
  // Pairs each build with its mark: 2 and 4 are still running and so are white, whatever their
  // place in the order.
  const std::pair<int, Mark> marks[] = {{0, green}, {1, red}, {2, white}, {3, red}, {4, white}};
  for (const auto& [id, mark] : marks) {
    const std::string r_id = row(r.body, id);
    EXPECT_NE(r_id.find(mark.colours), std::string::npos) << id << ": " << r_id;
    EXPECT_NE(r_id.find("aria-label=\"" + mark.meaning + "\"><title>" + mark.meaning + "</title>"),
              std::string::npos)
        << id << ": " << r_id;
  }
  // The log keeps its own order.
  const BuildList log = builds();
  // Sorting for the page must work on a list of its own; reordering the log's list would break
  // finding build i at place i.
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i]->ID, i);
}

TEST_F(PagesTest, IndexDataSharesTheRecords) {
  add(MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed));
  add(MakeBuild(1, "main", "2025-03-08T14:05:09Z", Outcome::Passed));
  IndexPageData data = MakeIndexPageData(client->service(), "h:1");
  ASSERT_EQ(data.Log.size(), 2u);
  // Newest first, so the page's first record is the log's second.
  EXPECT_EQ(data.Log[0]->ID, 1);
  // Shared, not copied: a record never changes once in the log.
  EXPECT_EQ(data.Log[0].get(), builds()[1].get());
  EXPECT_EQ(data.ServerHost, "h:1");
  EXPECT_EQ(data.Repo, "kilnyard");
  EXPECT_EQ(data.URL, config.RepoLocator);
}

TEST_F(PagesTest, SlugsGiveWorkingLinks) {
  struct Case {
    // Each case gives a branch, its form inside a link and its form as cell text. The two differ:
    // '&' becomes %26 in the link and &amp; in the cell, while the slash of "feature/x" stays a
    // slash in both.
    std::string branch, href_slug, branch_cell;
  } cases[] = {
      {"feature/x", "build-feature/x-", "feature/x"},
      {"feat#1", "build-feat%231-", "feat#1"},
      {"a&b", "build-a%26b-", "a&amp;b"},
      {"q\"<'>?", "build-q%22%3C%27%3E%3F-", "q&#34;&lt;&#39;&gt;?"},
  };
  int id = 0;
  for (const auto& c : cases) {
    auto b = MakeBuild(id++, c.branch, "2025-03-07T14:05:09Z", Outcome::Passed);
    // A branch with a slash gives a slug with a slash, and so a directory inside another;
    // create_directories makes both levels.
    fs::create_directories(config.DataDir + "/" + b->Slug);
    // A file for the listing to show, so that following the link proves it reached this build's
    // directory.
    ASSERT_TRUE(
        WriteFile(config.DataDir + "/" + b->Slug + "/kilnyard-linux-amd64", "binary", 0644));
    add(b);
  }
  const std::string index = client->Get("/").body;
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.branch);
    // Build i was made from case i, which is why one index serves for the log, the cases and the
    // page address.
    const Build& b = *builds()[i];
    const std::string href = "/artifacts/" + c.href_slug + b.Commit->Hash;
    EXPECT_NE(row(index, i).find("<td>" + c.branch_cell + "</td>"), std::string::npos)
        << row(index, i);
    EXPECT_NE(row(index, i).find("<a href=\"" + href + "\">artifacts</a>"), std::string::npos)
        << row(index, i);
    const std::string page = client->Get("/build/" + std::to_string(i)).body;
    EXPECT_NE(page.find("<a href=\"" + href + "\">artifacts</a>"), std::string::npos) << page;

    // Following the link (as a browser would, after a directory redirect)
    // lists the build's artifacts.
    SentReply r = client->Get(href);
    if (r.status == 301 || r.status == 302 || r.status == 308) {
      // A relative reference, resolved against the link.
      std::string location = r.Header("location");
      // Keeps the link up to its last slash and appends the reference. For
      // "/artifacts/build-feature/x-H" and "x-H/" this gives "/artifacts/build-feature/x-H/", the
      // link with a slash added, as the next check wants.
      if (location.front() != '/') location = href.substr(0, href.rfind('/') + 1) + location;
      EXPECT_EQ(location, href + "/");
      r = client->Get(location);
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("kilnyard-linux-amd64"), std::string::npos) << r.body;
  }
}

TEST_F(PagesTest, BuildPageOfFailedBuildShowsOutputExactly) {
  auto b = MakeBuild(0, "fail", "2025-03-07T14:05:08Z", Outcome::Failed);
  b->StartedAt = *ParseRFC3339("2025-03-07T14:05:09.25Z");
  // From 14:05:09.25, 90.5 s later is 14:06:39.75; the page shows both times with their fractions
  // and the length as 1m30.5s.
  b->StoppedAt = *b->StartedAt + std::chrono::milliseconds(90500);
  // Covers markup, quotes, a tab and a leading newline. HTML parsers drop a newline right after a
  // pre tag; the page uses a code tag styled with white-space: pre, so the first line break
  // survives.
  b->Stdout = "\nabout to fail <&> \"quoted\"\n\tindented\nmake: *** Error 2\n";
  b->Commit->Message = "fix <b> & 'more'";
  add(b);
  SentReply r = client->Get("/build/0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  const std::string hash = b->Commit->Hash;
  // The whole page is compared, so any change to the template, down to a space, has to be made
  // here too. The output follows the opening code tag with nothing in between, and the newline
  // after it belongs to the output.
  EXPECT_EQ(r.body,
            "<!DOCTYPE html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>kilnyard-build</title>\n"
            "<link rel=\"stylesheet\" href=\"css/style.css\">\n"
            "<style>\n"
            ".output { background: #444; padding: 10px; overflow-x: auto; }\n"
            "code { color: white; white-space: pre; }\n"
            "td + td { overflow-wrap: anywhere; }\n"
            "</style>\n"
            "</head>\n"
            "<body>\n"
            "<a href=\"/\">return to index</a>\n"
            "<table id=\"facts\">\n"
            "<tr><td>Commit:</td><td>" +
                hash +
                "</td></tr>\n"
                "<tr><td></td><td>Ann Author</td></tr>\n"
                "<tr><td></td><td>fix &lt;b&gt; &amp; &#39;more&#39;</td></tr>\n"
                "<tr><td>Branch:</td><td>fail</td></tr>\n"
                "<tr><td>Slug:</td><td>build-fail-" +
                hash +
                "</td></tr>\n"
                "<tr><td>StartedAt:</td><td>2025-03-07 14:05:09.25 +0000 UTC</td></tr>\n"
                "<tr><td>StoppedAt:</td><td>2025-03-07 14:06:39.75 +0000 UTC</td></tr>\n"
                "<tr><td>Duration:</td><td>1m30.5s</td></tr>\n"
                "<tr><td>Build Exit Status: </td><td>2</td></tr>\n"
                "<tr><td>State:</td><td>ended</td></tr>\n"
                "<tr><td><a href=\"/artifacts/build-fail-" +
                hash + "\">artifacts</a></td><td><a href=\"/artifacts/build-fail-" + hash +
                "/provenance.json\">provenance</a></td></tr>\n"
                "</table>\n"
                "<form id=\"rebuild\" method=\"post\" action=\"/build/0/rebuild\">\n"
                "<label>Token <input type=\"password\" name=\"token\" autocomplete=\"off\" "
                "required></label>\n"
                "<button type=\"submit\">Rebuild</button>\n"
                "<button type=\"submit\" formaction=\"/build/0/reproduce\">Check it "
                "reproduces</button>\n"
                "</form>\n"
                "<div class=\"output\"><code id=\"output\" data-log=\"/build/0/log\">\n"
                "about to fail &lt;&amp;&gt; &#34;quoted&#34;\n"
                "\tindented\n"
                "make: *** Error 2\n"
                "</code></div>\n"
                "</body>\n"
                "</html>\n");
  // What a reader sees is the output itself.
  const size_t code = r.body.find('>', r.body.find("<code")) + 1;
  // Cuts from the end of the opening code tag to the closing one and undoes the escaping, which
  // must give back the stored output byte for byte.
  EXPECT_EQ(testing::HtmlUnescape(r.body.substr(code, r.body.find("</code>") - code)), b->Stdout);
}

TEST_F(PagesTest, BuildPageOfRunningBuild) {
  add(MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Running));
  SentReply r = client->Get("/build/0");
  ASSERT_EQ(r.status, 200);
  // What has no value yet is shown as <nil>, escaped. The exit status already reads 0, the same as
  // for a success, so the State row is what tells the two apart. The output box starts empty and a
  // script fetches the log into it.
  for (const char* part : {
           "<tr><td>StartedAt:</td><td>2025-03-07 14:05:10 +0000 UTC</td></tr>",
           "<tr><td>StoppedAt:</td><td>&lt;nil&gt;</td></tr>",
           "<tr><td>Duration:</td><td>&lt;nil&gt;</td></tr>",
           "<tr><td>Build Exit Status: </td><td>0</td></tr>",
           "<tr><td>State:</td><td>running</td></tr>",
           "<form id=\"cancel\" method=\"post\" action=\"/build/0/cancel\">",
           "<div class=\"output\"><code id=\"output\" data-log=\"/build/0/log\"></code></div>",
           "fetch(box.dataset.log)",
       }) {
    EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;
  }
  // On the index its mark is white.
  EXPECT_NE(client->Get("/").body.find("fill=\"white\" stroke=\"black\""), std::string::npos);
}

TEST_F(PagesTest, RecordWithoutCommitStillRenders) {
  // A hand-edited database may leave the commit out.
  auto b = MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed);
  // Without a commit the page must still reach its closing tag, which is checked below because a
  // template that fails part way sends what it had written so far.
  b->Commit.reset();
  add(b);
  SentReply page = client->Get("/build/0");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<tr><td>Commit:</td><td></td></tr>"), std::string::npos);
  EXPECT_NE(page.body.find("</html>"), std::string::npos);
  SentReply index = client->Get("/");
  EXPECT_EQ(index.status, 200);
  // The index keeps the link to the build, with no text in it, and leaves the commit time cell
  // empty.
  EXPECT_NE(index.body.find("<td><a href=\"/build/0\"></a></td>\n<td></td>"), std::string::npos)
      << index.body;
}

// Repeats of build 0 link back to it (0 is a present ID, not an absent
// one), a reproduction tells what it found once it has, and only ended
// builds offer to be built again.
TEST_F(PagesTest, RebuildsAndReproductionsSayWhatTheyRepeat) {
  add(MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed));
  auto rebuild = MakeBuild(1, "main", "2025-03-07T14:06:09Z", Outcome::Passed);
  // Zero is a real ID here, so the page has to ask whether the field is set and not whether it is
  // nonzero.
  rebuild->RebuildOf = 0;
  add(rebuild);
  auto same = MakeBuild(2, "main", "2025-03-07T14:07:09Z", Outcome::Passed);
  same->ReproductionOf = 0;
  same->Reproducible = true;
  // Sets the list but leaves it empty: compared, and nothing differed.
  same->Differs.emplace();
  add(same);
  auto differs = MakeBuild(3, "main", "2025-03-07T14:08:09Z", Outcome::Passed);
  differs->ReproductionOf = 0;
  differs->Reproducible = false;
  // The first name holds markup, so the page's list of differing files must be escaped; the names
  // are joined by a space.
  differs->Differs = {"<b>in", "out"};
  add(differs);
  auto running = MakeBuild(4, "main", "2025-03-07T14:09:09Z", Outcome::Running);
  // Still running, so Reproducible is unset and the page must show the link to build 2 without a
  // verdict.
  running->ReproductionOf = 2;
  add(running);
  const std::string repro = "<tr><td>Reproducible:</td><td>";
  // Each case lists text the page must have and text it must lack. The colon in "Rebuild:"
  // matters: build 0's page does have a button that reads Rebuild, but not the row of that name.
  const struct Case {
    int id;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {0,
       {"<form id=\"rebuild\" method=\"post\" action=\"/build/0/rebuild\">",
        "formaction=\"/build/0/reproduce\""},
       {"Rebuild:", "Reproduction:", repro}},
      {1, {"<a href=\"/build/0\">rebuild of build 0</a>"}, {"Reproduction:", repro}},
      {2, {"<a href=\"/build/0\">reproduction of build 0</a>", repro + "reproducible</td>"}, {}},
      {3, {repro + "no, these differ: &lt;b&gt;in out</td>"}, {}},
      {4, {"<a href=\"/build/2\">reproduction of build 2</a>"}, {repro, "id=\"rebuild\""}},
  };
  for (const Case& c : cases) {
    const SentReply page = client->Get("/build/" + std::to_string(c.id));
    ASSERT_EQ(page.status, 200);
    for (const std::string& part : c.has) {
      EXPECT_NE(page.body.find(part), std::string::npos) << c.id << ": " << part << "\n"
                                                         << page.body;
    }
    for (const std::string& part : c.lacks) {
      EXPECT_EQ(page.body.find(part), std::string::npos) << c.id << ": " << part;
    }
  }
  // The API carries the fields where they are set, and only there.
  EXPECT_NE(client->Get("/api/builds/3").body.find("\"Differs\": [\n"), std::string::npos);
  // A field that is not set is left out altogether, not sent as null.
  EXPECT_EQ(client->Get("/api/builds/0").body.find("RebuildOf"), std::string::npos);
}

TEST_F(PagesTest, BuildPageIds) {
  // IDs 0 to 2 exist, so 3 is the first that is well formed but unknown.
  for (int i = 0; i < 3; ++i) add(MakeBuild(i, "main", "2025-03-07T14:05:09Z", Outcome::Passed));
  struct Case {
    std::string target;
    int status;
    // The ID is decoded before it is read as a number: %31 is "1" and works, %20 is a space and
    // does not. A sign and leading zeros are accepted. The limits of a signed 64-bit number still
    // parse and give 404, whereas twenty nines do not fit and give 400.
    std::string body;  // exact body for errors; a part of it for pages
  } cases[] = {
      {"/build/0", 200, "<title>kilnyard-build</title>"},
      {"/build/2", 200, "build-main-c0de0002"},
      {"/build/+1", 200, "build-main-c0de0001"},
      {"/build/002", 200, "build-main-c0de0002"},
      {"/build/%31", 200, "build-main-c0de0001"},
      {"/build/abc", 400, "bad id\n"},
      {"/build/1x", 400, "bad id\n"},
      {"/build/1.0", 400, "bad id\n"},
      {"/build/%20", 400, "bad id\n"},
      {"/build/99999999999999999999", 400, "bad id\n"},
      {"/build/3", 404, "build not found\n"},
      {"/build/-1", 404, "build not found\n"},
      {"/build/-9223372036854775808", 404, "build not found\n"},
      {"/build/9223372036854775807", 404, "build not found\n"},
      // Not the build page's pattern: the index takes them.
      {"/build/", 200, "<title>kilnyard-index</title>"},
      {"/build/1/x", 200, "<title>kilnyard-index</title>"},
      {"/nothing/here", 200, "<title>kilnyard-index</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    SentReply r = client->Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // A page is recognised by its title or by the slug of the build it shows, so "/build/+1" is
      // known to have reached build 1 and not another.
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    } else {
      // Errors are plain text and compared whole, including the newline at the end.
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(PagesTest, BuildPageStylesheetIsNoIndexRender) {
  add(MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed));
  SentReply page = client->Get("/build/0");
  std::smatch link;
  // The link is read from the page rather than written here, so the test follows wherever the
  // template points.
  ASSERT_TRUE(std::regex_search(page.body, link,
                                std::regex("<link rel=\"stylesheet\" href=\"([^\"]+)\">")));
  // Resolved as a browser does, against the page's directory "/build/".
  const std::string href = link[1];
  // A relative link makes the browser ask below "/build/". Paths there that no other route takes
  // are answered by the index with status 200, so the status alone would not show a missing
  // stylesheet; the type and the text checked below do.
  ASSERT_FALSE(href.starts_with("/"));
  SentReply sheet = client->Get("/build/" + href);
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(sheet.body.find("kilnyard-index"), std::string::npos);
  EXPECT_LT(sheet.body.size(), 1024u);
}

// Either store: the index shows the newest IndexPageSize builds and links to
// the older ones, which page on to the oldest; the API pages the same way.
TEST(IndexPaging, OlderBuildsAreALinkAwayOnEitherStore) {
  for (const std::string store : {"json", "sqlite"}) {
    SCOPED_TRACE(store);
    testing::TempDir dir;
    Config config = DefaultConfig();
    config.DataDir = dir.path();
    config.Store = store;
    config.IndexPageSize = 3;
    testing::RouteClient client(config);
    // Five builds on five days, from 2025-03-01 for build 0; the even IDs are on main and the odd
    // ones on dev.
    for (int i = 0; i < 5; ++i) {
      client.Add(*MakeBuild(i, i % 2 ? "dev" : "main",
                            "2025-03-0" + std::to_string(i + 1) + "T14:05:09Z", Outcome::Passed));
    }
    const SentReply first = client.Get("/");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(PagesTest::rowIds(first.body), (std::vector<int>{4, 3, 2}));
    // The link carries the lowest ID shown, 2, and before leaves that ID out, so the next page
    // starts at 1 with no build repeated or skipped.
    EXPECT_NE(first.body.find("</table>\n<p><a href=\"/?before=2\">older builds</a></p>\n</div>"),
              std::string::npos);
    const SentReply older = client.Get("/?before=2");
    EXPECT_EQ(PagesTest::rowIds(older.body), (std::vector<int>{1, 0}));
    // The table is followed directly by the end of its block: with build 0 shown there is nothing
    // older to link to.
    EXPECT_NE(older.body.find("</table>\n</div>"), std::string::npos);
    EXPECT_EQ(older.body.find("older builds"), std::string::npos);
    EXPECT_EQ(client.Get("/?before=x").status, 400);

    const SentReply api = client.Get("/api/builds?limit=2&branch=main");
    // The first ID in the reply is 4 if both searches stop at the same place.
    EXPECT_EQ(api.body.find("\"ID\": 4"), api.body.find("\"ID\""));
    // Main has builds 4, 2 and 0. Two of them fill this page, so the next one starts before 2, and
    // the link repeats the limit and the branch to keep the same selection.
    EXPECT_EQ(api.Header("link"), "</api/builds?before=2&limit=2&branch=main>; rel=\"next\"");
    const SentReply last = client.Get("/api/builds?before=2&limit=2&branch=main");
    EXPECT_NE(last.body.find("\"ID\": 0"), std::string::npos);
    // Build 0 is the last on main, so no next link is sent, which is how a client knows to stop.
    EXPECT_EQ(last.Header("link"), "");
  }
}

TEST(RenderPage, TemplateFailures) {
  const IndexPageData data;
  const Value view = RecordView(data);

  http::Reply broken =
      RenderPage(ParseTemplate("index.html", "<p>{{.Repo"), view, "bad index template");
  ASSERT_TRUE(std::holds_alternative<http::Abandon>(broken));
  const std::string reason = std::get<http::Abandon>(broken).reason;
  EXPECT_EQ(reason.rfind("bad index template: template: index.html:1:", 0), 0u) << reason;

  // Part way: what was written goes out.
  SentReply partial = testing::Materialize(
      RenderPage(ParseTemplate("build.html", "<p>before {{.Nope}} after"), view, "bad"));
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body, "<p>before ");
  EXPECT_EQ(partial.Header("content-type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace kilnyard
