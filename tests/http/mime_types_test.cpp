/*
 * Checks the lookup of MIME types by file extension and the parser for text in the format of
 * /etc/mime.types. TypeByExtension is asked directly, while MakeMimeTable is given text and its
 * table is searched. Built-in types take part in both.
 */
#include "http/mime_types.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kilnyard {
namespace {

// Shared by two tests; nullopt means that the extension must not be found.
struct Case {
  std::string_view ext;
  std::optional<std::string> want;
};

// The lookups pages and artifacts depend on: text types carry their charset,
// case does not matter, and unknown or malformed extensions find nothing.
TEST(TypeByExtension, BuiltinAndUnknown) {
  const Case cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTM", "text/html; charset=utf-8"},
      {".Js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".PNG", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"html", std::nullopt},
      {".no-such-extension", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
  }
}

TEST(TypeByExtension, SystemFileFillsGaps) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types";
  // Empty text leaves just the built-in types. As .deb is not among them, a type found for it
  // below must come from the system file.
  const MimeTable system = MakeMimeTable("");
  ASSERT_FALSE(system.contains(".deb"));
  // Whatever the system file maps .deb to is found, in any case.
  auto deb = TypeByExtension(".deb");
  if (!deb) GTEST_SKIP() << "/etc/mime.types lacks .deb";
  EXPECT_EQ(TypeByExtension(".DEB"), deb);
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
}

TEST(MakeMimeTable, ParsesOverlay) {
  // For dup the first line wins. Types and extensions are lowered, so text/CSV and MD are found as
  // .csv and .md. Text after # is cut, a type without a slash is ignored, and a carriage return or
  // a missing final newline does no harm.
  const MimeTable table = MakeMimeTable(
      "# comment line\n"
      "text/html\t\thtml htm shtml\n"
      "application/vnd.debian.binary-package\tdeb ddeb\n"
      "text/CSV csv # trailing comment\n"
      "image/x-nothing\n"
      "\n"
      "application/first  dup\r\n"
      "application/second dup\n"
      "no-slash ext\n"
      "text/markdown MD");
  const Case cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".shtml", "text/html; charset=utf-8"},
      {".deb", "application/vnd.debian.binary-package"},
      {".ddeb", "application/vnd.debian.binary-package"},
      {".csv", "text/csv; charset=utf-8"},
      {".dup", "application/first"},
      {".md", "text/markdown; charset=utf-8"},
      {".ext", std::nullopt},
      {".comment", std::nullopt},
      {".png", "image/png"},
  };
  for (const Case& c : cases) {
    // The keys are lower case and include the dot, so this direct search has to use that form.
    auto it = table.find(std::string(c.ext));
    std::optional<std::string> got;
    if (it != table.end()) got = it->second;
    EXPECT_EQ(got, c.want) << c.ext;
  }
}

}  // namespace
}  // namespace kilnyard
