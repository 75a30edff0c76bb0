// Cases where the engine must give what the reference template language gives:
// loop control, slice, the fmt verbs and flags, records behind pointers, and
// UTF-8 in template sources.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "templating/template.h"
#include "web/template_data.h"

namespace kilnyard {
namespace {

const TimePoint k_time = TimePoint(Nanos(int64_t{1741356309} * 1'000'000'000));

const Commit& byValueCommit() {
  static const Commit c{"abc", k_time, "msg", "me", std::nullopt};
  return c;
}

Value data() {
  auto build = std::make_shared<Build>();
  build->ID = 7;
  build->Commit = Commit{"0123456789abcdef", k_time, "fix <it> & more", "Ann", std::nullopt};
  auto bare = std::make_shared<Build>();
  bare->ID = 8;
  return ValueMap{
      {"S", "hello"},
      {"U", "h\xc3\xa9llo"},
      {"N", 42},
      {"L", ValueList{"a", "b", "c"}},
      {"Ints", ValueList{1, 2, 3}},
      {"M", ValueMap{{"k", "v"}}},
      {"Build", RecordValue(std::shared_ptr<const Build>(build))},
      {"Bare", RecordValue(std::shared_ptr<const Build>(bare))},
      {"Commit", RecordView(byValueCommit())},
  };
}

struct Case {
  Case(std::string text, std::string want, std::string err = "")
      : text(std::move(text)), want(std::move(want)), err(std::move(err)) {}
  std::string text;
  std::string want;  // output, when `err` is empty
  std::string err;   // a part of the error
};

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out, err;
    if (auto tpl = ParseTemplate("t", c.text); !tpl) {
      err = tpl.error();
    } else if (Status st = tpl->Execute(out, data()); !st) {
      err = st.error();
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
  }
}

TEST(Reference, BreakAndContinue) {
  runTable({
      {"{{range .L}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{range .L}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      // Only the innermost range stops or goes on.
      {"{{range .L}}[{{range $.Ints}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}{{.}}]{{end}}",
       "[1a][1b][1c]"},
      {"{{range $i, $e := .Ints}}{{with $e}}{{if eq . 2}}{{continue}}{{end}}{{end}}{{$i}}{{end}}",
       "02"},
      {"{{range $k, $v := .M}}{{break}}{{$k}}{{end}}x", "x"},
      // A range left by break had elements: its else does not run.
      {"{{range .L}}{{break}}{{else}}none{{end}}.", "."},
      {"{{range .L}}{{if true}}{{else}}{{continue}}{{end}}{{.}}{{end}}", "abc"},
      {"{{break}}", "", "template: t:1: {{break}} outside {{range}}"},
      {"{{if true}}{{continue}}{{end}}", "", "{{continue}} outside {{range}}"},
      {"{{range .L}}{{else}}{{break}}{{end}}", "", "{{break}} outside {{range}}"},
      {"{{range .L}}{{break 1}}{{end}}", "", "in {{break}}"},
      {"{{range .L}}{{end}}{{continue}}", "", "{{continue}} outside {{range}}"},
  });
}

TEST(Reference, Slice) {
  runTable({
      {"{{slice .S}}|{{slice .S 1}}|{{slice .S 1 3}}|{{slice .S 5}}", "hello|ello|el|"},
      {"{{slice .L}}|{{slice .L 1}}|{{slice .L 1 2}}|{{slice .L 1 2 3}}|{{slice .L 3 3}}",
       "[a b c]|[b c]|[b]|[b]|[]"},
      {"{{slice .Build.Commit.Hash 0 7}}", "0123456"},
      {"{{len (slice .L 1)}} {{index (slice .L 1) 1}}", "2 c"},
      {"{{slice .U 1 3}}", "\xc3\xa9"},  // bytes, as the reference slices strings
      {"{{slice .S 1 2 3}}", "", "error calling slice: cannot 3-index slice a string"},
      {"{{slice .L 4}}", "", "error calling slice: index out of range: 4"},
      {"{{slice .L 0 4}}", "", "index out of range: 4"},
      {"{{slice .L 0 1 4}}", "", "index out of range: 4"},
      {"{{slice .L -1}}", "", "index out of range: -1"},
      {"{{slice .L 2 1}}", "", "invalid slice index: 2 > 1"},
      {"{{slice .L 0 2 1}}", "", "invalid slice index: 2 > 1"},
      {"{{slice .L 0 1 2 3}}", "", "too many slice indexes: 4"},
      {"{{slice .N 1}}", "", "can't slice item of type int"},
      {"{{slice .L \"a\"}}", "", "cannot index slice/array with type string"},
      {"{{slice .L .M.missing}}", "", "cannot index slice/array with nil"},
      {"{{slice .M.missing 1}}", "", "slice of untyped nil"},
      {"{{slice}}", "", "wrong number of args for slice: want at least 1 got 0"},
  });
}

TEST(Reference, QuotedStrings) {
  runTable({
      // Printable characters stay, invisible ones are escaped.
      {"{{printf \"%q\" \"h\\u00e9 \\u65e5\\u2028\\u00a0\\ufeff\\u200b\\u0085\"}}",
       "\"h\xc3\xa9 \xe6\x97\xa5\\u2028\\u00a0\\ufeff\\u200b\\u0085\""},
      {"{{printf \"%+q\" \"h\\u00e9\\U0001F600\"}}", "\"h\\u00e9\\U0001f600\""},
      {"{{printf \"%q\" \"\\U0001F600\\U000F0000\"}}", "\"\xf0\x9f\x98\x80\\U000f0000\""},
      // Bytes of invalid UTF-8, overlong forms included, one by one.
      {"{{printf \"%q\" \"a\\xc0\\xafb\\xed\\xa0\\x80\"}}", "\"a\\xc0\\xafb\\xed\\xa0\\x80\""},
      {"{{printf \"%q\" 8232}} {{printf \"%q\" 233}}", "'\\u2028' '\xc3\xa9'"},
      {"{{printf \"%#U\" 8232}} {{printf \"%#U\" 233}}", "U+2028 U+00E9 '\xc3\xa9'"},
      // Lists, maps and records quote each element.
      {"{{printf \"%q\" .L}}", "[\"a\" \"b\" \"c\"]"},
      {"{{printf \"%q\" .Ints}}", "['\\x01' '\\x02' '\\x03']"},
      {"{{printf \"%q\" .M}}", "map[\"k\":\"v\"]"},
      {"{{printf \"%x\" .L}} {{printf \"%d\" .L}}",
       "[61 62 63] [%!d(string=a) %!d(string=b) %!d(string=c)]"},
  });
}

TEST(Reference, WidthsAndPrecisions) {
  runTable({
      {"{{printf \"%*d|%-*d|%.*s|%*.*s|\" 5 42 4 7 2 \"hello\" 6 3 \"abcdef\"}}",
       "   42|7   |he|   abc|"},
      {"{{printf \"%*d|\" -5 42}}", "42   |"},
      {"{{printf \"%0*d\" 5 -42}}", "-0042"},
      {"{{printf \"%*d\" \"x\" 42}}", "%!(BADWIDTH)42"},
      {"{{printf \"%*d\" 10000000 42}}", "%!(BADWIDTH)42"},
      {"{{printf \"%.*d\" -1 42}}", "%!(BADPREC)42"},
      {"{{printf \"%*d\" 5}}", "%!d(MISSING)"},
      {"{{printf \"%*d\"}}", "%!(BADWIDTH)%!d(MISSING)"},
      // Widths count characters and apply to each element.
      {"{{printf \"%6s|%-6s|\" .U .U}}", " h\xc3\xa9llo|h\xc3\xa9llo |"},
      {"{{printf \"%3d\" .Ints}}", "[  1   2   3]"},
      {"{{printf \"%[1]d\" 1}}", "", "argument indexes ([n]) are not supported"},
  });
}

TEST(Reference, RecordsBehindPointers) {
  const std::string commit =
      "{0123456789abcdef 2025-03-07 14:05:09 +0000 UTC fix <it> & more Ann []}";
  const std::string named =
      "{Hash:0123456789abcdef Time:2025-03-07 14:05:09 +0000 UTC Message:fix <it> & more "
      "Author:Ann Tags:[]}";
  runTable({
      // print and printf show the pointer; an action and the escapers follow it.
      {"{{print .Build.Commit}}", "&" + commit},
      {"{{println .Build.Commit}}", "&" + commit + "\n"},
      {"{{print \"x\" .Build.Commit}}", "x&" + commit},
      {"{{printf \"%v\" .Build.Commit}}", "&" + commit},
      {"{{.Build.Commit}}", commit},
      {"{{html .Build.Commit}}",
       "{0123456789abcdef 2025-03-07 14:05:09 +0000 UTC fix &lt;it&gt; &amp; more Ann []}"},
      {"{{with .Build.Commit}}{{print .}}{{end}}", "&" + commit},
      {"{{$c := .Build.Commit}}{{print $c}}", "&" + commit},
      {"{{print .Commit}}", "{abc 2025-03-07 14:05:09 +0000 UTC msg me []}"},
      {"{{print .Bare.Commit}}", "<nil>"},
      // %+v names the fields, and puts no sign before numbers.
      {"{{printf \"%+v\" .Build.Commit}}", "&" + named},
      {"{{printf \"%+v|%+d|%+v\" 5 5 .L}}", "5|+5|[a b c]"},
      {"{{printf \"%s\" .Commit}}", "{abc 2025-03-07 14:05:09 +0000 UTC msg me []}"},
  });
}

TEST(Reference, Utf8InTemplates) {
  runTable({
      {"{{print '\xc3\xa9' '\xe6\x97\xa5' '\xf0\x9f\x98\x80'}}", "233 26085 128512"},
      {"{{print '\\xff' '\\377' '\\u00e9'}}", "255 255 233"},
      {"{{$h\xc3\xa9 := 1}}{{$h\xc3\xa9}}", "1"},
      {"\xc0\xaf text {{.S}} \xff", "\xc0\xaf text hello \xff"},  // text is copied as is
      // A byte that starts no character reads as U+FFFD on its own, and is
      // malformed with more after it; an overlong form is such bytes.
      {"{{print '\xff'}}", "65533"},
      {"{{print '\xc1\x81'}}", "", "malformed character constant"},
      {"{{print '\xe0\x80\xaf'}}", "", "malformed character constant"},
      {"{{print '\xed\xa0\x80'}}", "", "malformed character constant"},
      {"{{print '\xe6\x97'}}", "", "malformed character constant"},
      {"{{.S\xc0\xaf}}", "", "bad character"},
      {"{{$x\xff := 1}}", "", "bad character"},
  });
}

}  // namespace
}  // namespace kilnyard
