/*
 * Feeds template source to ParseTemplate and Execute and compares the resulting text or error
 * message with what the template language promises. Most tests are tables of Case rows: runTable
 * passes each row to run, which parses it, executes it against a fresh testData map and hands back
 * output and error separately. A row's error may come from either stage, since both are reported
 * through the same string. Tests that need their own data, limits, threads or a look at the output
 * left after a failure call the two functions directly. Near the end, generated templates check
 * only that each input is accepted or refused with a properly prefixed error.
 */
#include "templating/template.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "web/template_data.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;

// Folds both parts into one nanosecond count: at(1741356309, 250'000'000) becomes
// 1741356309250000000. The arithmetic is 64-bit signed, so seconds beyond roughly 9.2 billion
// either way would overflow.
TimePoint at(int64_t seconds, int64_t nanos = 0) {
  return TimePoint(Nanos(seconds * 1'000'000'000 + nanos));
}

// 2025-03-07 14:05:09.25 UTC
const TimePoint k_time = at(1741356309, 250'000'000);

// Builds a new object on each call, so a caller can copy and alter one without affecting other
// values. Expected strings across the tests repeat these literals, for instance ShortSHA as the
// first eight characters of the hash; changing a value here means changing those rows too.
std::shared_ptr<const Build> sampleBuild() {
  auto b = std::make_shared<Build>();
  b->ID = 7;
  // Positional initialisation: hash, time, message, author, tags. The message carries angle
  // brackets and an ampersand so that HTML mode has something to escape, and the absent tags are
  // expected to behave as an empty list, not as nil.
  b->Commit = Commit{"0123456789abcdef", k_time, "fix <everything> & more", "Ann", std::nullopt};
  b->Branch = "feature/x";
  b->CreatedAt = k_time;
  b->StatusCode = 0;
  b->Stdout = "ok\n";
  b->Slug = "build-feature/x-0123456789abcdef";
  b->StartedAt = k_time;
  b->StoppedAt = k_time + 90500ms;
  // Set by hand to match StoppedAt minus StartedAt; nothing here derives one from the other.
  b->Duration = 90500ms;
  return b;
}

// Supplies the map that table templates see as both dot and $. Three variants of the sample build
// cover the optional fields: finished, still running (optionals absent) and finished at once
// (optionals present but zero).
Value testData() {
  auto running = std::make_shared<Build>(*sampleBuild());
  running->ID = 8;
  // Clearing the stop time and duration makes this build count as unfinished: GetStatusCode is
  // expected to give 2 for it, although the copied StatusCode is still 0.
  running->StoppedAt.reset();
  running->Duration.reset();
  auto quick = std::make_shared<Build>(*sampleBuild());
  quick->StoppedAt = quick->StartedAt;
  // A duration that is present yet zero. Truth tests must see it as set and print 0s, unlike the
  // absent duration of the running build.
  quick->Duration = Nanos{0};
  // M is written with k before a, while the tests expect a first both when printing the map and
  // when ranging over it, so output follows key order and not the order given here.
  return ValueMap{
      {"S", "hello"},
      {"Empty", ""},
      {"N", 42},
      {"Zero", 0},
      {"T", true},
      {"F", false},
      {"Nil", Value()},
      {"L", ValueList{"a", "b", "c"}},
      {"Ints", ValueList{1, 2, 3}},
      {"Nested", ValueList{ValueList{1, 2}, ValueList{3, 4}}},
      {"EmptyL", ValueList{}},
      {"M", ValueMap{{"k", "v"}, {"a", 1}}},
      {"Html", "<a href=\"x\">&'</a>"},
      {"Time", k_time},
      {"Dur", Nanos(90500ms)},
      {"Build", RecordValue(sampleBuild())},
      {"Running", RecordValue(std::shared_ptr<const Build>(running))},
      {"Quick", RecordValue(std::shared_ptr<const Build>(quick))},
      {"Builds", ValueList{RecordValue(sampleBuild()), RecordValue(sampleBuild())}},
  };
}

struct Case {
  // The defaults let a row stop after two entries for plain output or three for an error. A row
  // that sets the mode has to spell out an empty err first, because mode comes last.
  Case(std::string_view text, std::string want, std::string err = "", Escape mode = Escape::None)
      : text(text), want(std::move(want)), err(std::move(err)), mode(mode) {}
  // Only a view, so the text must outlive the row. The tables pass string literals, which last for
  // the whole program.
  std::string_view text;
  std::string want;  // expected output, when `err` is empty
  // Also selects what is checked: once this is non-empty, `want` is ignored, which is why error
  // rows leave `want` blank.
  std::string err;   // expected substring of the error
  Escape mode;
};

// Writes errOut only on failure, so the caller must pass in an empty string to be able to tell
// success. A parse failure returns no output; an execution failure returns whatever was written
// before it.
std::string run(const Case& c, std::string* errOut) {
  // The name "t" shows up in messages, as in "template: t:2:", and the expected errors rely on it.
  auto tpl = ParseTemplate("t", c.text);
  if (!tpl) {
    *errOut = tpl.error();
    return "";
  }
  std::string out;
  Status st = tpl->Execute(out, testData(), c.mode);
  if (!st) *errOut = st.error();
  return out;
}

// Uses EXPECT, not ASSERT, so one bad row doesn't hide the ones after it, and adds the template
// text to each failure because all rows share the same source line.
void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string err;
    std::string out = run(c, &err);
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << "template: " << c.text;
      EXPECT_EQ(out, c.want) << "template: " << c.text;
    } else {
      // A template that should fail but succeeds is caught here too: err stays empty, and a
      // non-empty substring can't be found in it.
      EXPECT_NE(err.find(c.err), std::string::npos)
          << "template: " << c.text << "\nerror: " << err << "\nwant: " << c.err;
    }
  }
}

// A dash trims only when white space separates it from the content: {{-3}} prints the number -3,
// while x {{- 3 -}} y loses the spaces on both sides and gives x3y. Each dash works on its own
// side alone and eats newlines and tabs as well as spaces.
TEST(Template, TextFieldsAndTrimming) {
  runTable({
      {"", ""},
      {"plain text { } }} {", "plain text { } }} {"},
      {"{{.S}}", "hello"},
      {"{{ .S }}", "hello"},
      {"a {{- .S -}} b", "ahellob"},
      {"a  \n\t{{- .S}}  \n b", "ahello  \n b"},
      {"a {{.S -}} \n\n b", "a hellob"},
      {"{{-3}}", "-3"},
      {"x {{- 3 -}} y", "x3y"},
      {"a {{/* a comment */}} b", "a  b"},
      {"a {{- /* trimmed\ncomment */ -}} b", "ab"},
      {"{{.Build.Slug}}", "build-feature/x-0123456789abcdef"},
      {"{{.Build.ID}}", "7"},
      {"{{.Build.Commit.Hash}}", "0123456789abcdef"},
      {"{{.Build.ShortSHA}}", "01234567"},
      {"{{.Build.GetStatusCode}} {{.Running.GetStatusCode}}", "0 2"},
      {"{{.M.k}} {{.M.missing}}", "v <nil>"},
  });
}

// Integer literals print in decimal whatever their base, so 0x1F gives 31 and both 0o17 and 017
// give 15; character literals print as code points, so 'é' gives 233. One expected string is split
// before its last A because a C++ hex escape would otherwise swallow that letter as another digit.
TEST(Template, Printing) {
  runTable({
      {"{{.Nil}} {{nil | print}}", "<nil> <nil>"},
      {"{{.T}} {{.F}} {{.N}} {{-5}} {{0x1F}} {{0o17}} {{0b101}} {{017}} {{1_000}}",
       "true false 42 -5 31 15 5 15 1000"},
      {"{{.Time}}", "2025-03-07 14:05:09.25 +0000 UTC"},
      {"{{.Dur}}", "1m30.5s"},
      {"{{.Running.StoppedAt}} {{.Running.Duration}}", "<nil> <nil>"},
      {"{{.Build.Duration}}", "1m30.5s"},
      {"{{.L}} {{.Ints}} {{.Nested}} {{.EmptyL}}", "[a b c] [1 2 3] [[1 2] [3 4]] []"},
      {"{{.M}}", "map[a:1 k:v]"},
      {"{{.Build.Commit.Tags}}", "[]"},
      {"{{\"a\\tb\\\"\\x41\\u00e9\\101\"}}",
       "a\tb\"A\xc3\xa9"
       "A"},
      {"{{`raw \\n {{ }}`}}", "raw \\n {{ }}"},
      {"{{'a'}} {{'\\n'}} {{'é'}}", "97 10 233"},
      {"{{true}} {{false}}", "true false"},
      {"{{shorttime .Time}} {{shorttime .Running.StoppedAt}}", "03/07 14:05:09 +00 <nil>"},
  });
}

// Plain = changes the existing variable, so $x set inside a range still holds 3 after it, whereas
// := declares a new one for the enclosing block. A range with one variable receives the element;
// with two it receives index or key, then element. Dot moves inside range and with, but $ keeps
// pointing at the whole data.
TEST(Template, VariablesAndBlocks) {
  runTable({
      {"{{$b := .Build}}{{$b.Slug}} {{$.S}}", "build-feature/x-0123456789abcdef hello"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{$x := 0}}{{range .Ints}}{{$x = .}}{{end}}{{$x}}", "3"},
      {"{{range .L}}<{{.}}>{{end}}", "<a><b><c>"},
      {"{{range $i, $e := .L}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"{{range $e := .L}}{{$e}}{{end}}", "abc"},
      {"{{range $k, $v := .M}}{{$k}}:{{$v}};{{end}}", "a:1;k:v;"},
      {"{{range .EmptyL}}x{{else}}none{{end}}", "none"},
      {"{{range .Nil}}x{{else}}nil{{end}}", "nil"},
      // In the else branch the declared variables hold the pipeline's value.
      {"{{range $i, $e := .EmptyL}}x{{else}}{{len $i}}{{len $e}}{{end}}", "00"},
      {"{{range .Builds}}{{.ID}} {{$.S}} {{end}}", "7 hello 7 hello "},
      {"{{range .Nested}}{{range .}}{{.}}{{end}};{{end}}", "12;34;"},
      {"{{if .T}}yes{{end}}", "yes"},
      {"{{if .F}}yes{{else}}no{{end}}", "no"},
      {"{{if .Zero}}a{{else if .Empty}}b{{else if .L}}c{{else}}d{{end}}", "c"},
      {"{{if .Nil}}a{{else if .EmptyL}}b{{else}}d{{end}}", "d"},
      {"{{if $x := .N}}{{$x}}{{end}}", "42"},
      {"{{with .Build.Commit}}{{.Author}}{{end}}", "Ann"},
      {"{{with .Empty}}x{{else}}empty{{end}}", "empty"},
      {"{{with .Nil}}x{{else with .S}}{{.}}{{end}}", "hello"},
      {"{{with $c := .Build.Commit}}{{$c.Author}}{{end}}", "Ann"},
      {"{{if .T}}{{$y := 1}}{{$y}}{{end}}", "1"},
  });
}

// A piped value becomes the last argument: .N | printf "%d-%d" 1 prints 1-42. print puts a space
// only between neighbours that are both non-strings, hence a1 2btrue 42. and and or return the
// deciding operand and stop there; otherwise .Nil.Missing in those rows would fail. In printf, the
// sign counts towards the width (-42 with %05d gives -0042), and string precision counts
// characters, not bytes.
TEST(Template, PipelinesAndFunctions) {
  runTable({
      {"{{.S | printf \"%s!\"}}", "hello!"},
      {"{{.N | printf \"%d-%d\" 1}}", "1-42"},
      {"{{(index .Builds 1).Commit.Author}}", "Ann"},
      {"{{printf \"%v %s %d %q %% %t %x %X %c\" .L .S .N .S .T 255 \"hi\" 65}}",
       "[a b c] hello 42 \"hello\" % true ff 6869 A"},
      {"{{printf \"%5d|%-4s|%05d|%.2s|%q\" 42 \"ab\" -42 \"héllo\" 'x'}}",
       "   42|ab  |-0042|hé|'x'"},
      {"{{printf \"%d %s\" \"x\"}}", "%!d(string=x) %!s(MISSING)"},
      {"{{printf \"%d\" 1 2}}", "1%!(EXTRA int=2)"},
      {"{{printf \"%q\" \"a\\n\\x01\\\"\"}}", "\"a\\n\\x01\\\"\""},
      {"{{print \"a\" 1 2 \"b\" .T .N}}", "a1 2btrue 42"},
      {"{{println 1 \"a\"}}", "1 a\n"},
      {"{{html .Html}}", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"},
      {"{{urlquery \"a b&c/d\"}}", "a+b%26c%2Fd"},
      {"{{js \"it's <b> \\\"x\\\" \\\\ =\\n\"}}",
       "it\\'s \\u003Cb\\u003E \\\"x\\\" \\\\ \\u003D\\u000A"},
      {"{{pathescape \"feat#1\"}} {{pathescape \"feature/x\"}} {{pathescape \"a&b\"}}",
       "feat%231 feature/x a%26b"},
      {"{{pathescape \"$(rm -rf /)\"}}", "%24%28rm%20-rf%20/%29"},
      {"{{pathescape .Build.Slug}}", "build-feature/x-0123456789abcdef"},
      {"{{len .S}} {{len .L}} {{len .M}} {{len .EmptyL}}", "5 3 2 0"},
      {"{{index .L 1}} {{index .Nested 1 0}} {{index .M \"k\"}} {{index .S 0}} {{index .L}}",
       "b 3 v 104 [a b c]"},
      {"{{eq 1 1}} {{eq 1 2}} {{eq 1 2 3 1}} {{eq .S \"hello\"}} {{eq .Nil nil}} {{eq .S nil}}",
       "true false true true true false"},
      {"{{eq .Time .Build.CreatedAt}} {{eq .T true}}", "true true"},
      {"{{ne 1 2}} {{ne \"a\" \"a\"}}", "true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge 3 2}} {{lt \"a\" \"b\"}} {{lt .Dur .Dur}}",
       "true true false true true false"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{and .S}}", "0 2 3  hello"},
      {"{{or .S .Nil.Missing}} {{and .Zero .Nil.Missing}}", "hello 0"},
      {"{{not 0}} {{not .L}} {{not .Nil}}", "true false true"},
      {"{{if and .T (not .F)}}ok{{end}}", "ok"},
      {"{{if eq .Build.GetStatusCode 0}}green{{else}}red{{end}}", "green"},
      {"{{.S | len | printf \"%d\"}}", "5"},
      {"{{.T | not}}", "false"},
  });
}

// Values as the language defines them, where they are easy to get wrong.
TEST(Template, ExactValues) {
  // With %08.3d the precision switches zero padding off, so 7 becomes five spaces and 007; with
  // %#08x the 0x prefix counts towards the width, giving 0x0000ff. %#q uses backquotes unless the
  // text contains one. A duration under %d prints its nanoseconds: 90.5 seconds is 90500000000. A
  // verb that doesn't suit its argument leaves a marker in the output and execution still
  // succeeds.
  runTable({
      // Never-filled tags are an empty list.
      {"{{len .Build.Commit.Tags}}|{{range .Build.Commit.Tags}}x{{else}}none{{end}}", "0|none"},
      // A present optional is true even when what it holds is zero.
      {"{{if .Quick.Duration}}set{{end}} {{.Quick.Duration}} "
       "{{if .Running.Duration}}set{{else}}absent{{end}}",
       "set 0s absent"},
      {"{{with .Quick.Duration}}{{.}}{{end}}", "0s"},
      // Optionals and records against nil.
      {"{{eq .Build.Commit nil}} {{ne .Build.Commit nil}} {{eq .Running.StoppedAt nil}} "
       "{{eq nil .Running.Duration}} {{ne .Quick.Duration nil}}",
       "false true true true true"},
      {"{{printf \"%s|%v|%d\" .Running.StoppedAt .Running.Duration .Running.Duration}}",
       "<nil>|<nil>|%!d(<nil>)"},
      // js escapes what ends a line or does not show, and leaves DEL.
      {"{{js \"a\\u2028b\\u2029c\\x7fd\\u00a0e\\u200bf\\ufeffg\\U000E0041h\\xffé\"}}",
       "a\\u2028b\\u2029c\x7f"
       "d\\u00A0e\\u200Bf\\uFEFFg\\uE0041h\xff\xc3\xa9"},
      // html turns NUL into U+FFFD, in the function and in HTML mode alike.
      {"{{html \"a\\x00b\"}}",
       "a\xef\xbf\xbd"
       "b"},
      {"{{\"a\\x00b\"}}",
       "a\xef\xbf\xbd"
       "b",
       "", Escape::Html},
      // printf flags and verbs.
      {"{{printf \"%#x|% x|% #x|%#o|%o|%b|%#b|%O|% d|%+d|%.3d|%x|%X|%08.3d|%#08x\" 255 \"hi\" "
       "\"hi\" 8 8 5 5 8 5 5 7 -255 \"\xc3\xa9\" 7 255}}",
       "0xff|68 69|0x68 0x69|010|10|101|0b101|0o10| 5|+5|007|-ff|C3A9|     007|0x0000ff"},
      {"{{printf \"%#q|%#q|%+q|%U|%#U|%d|%x|%.1x\" \"a\\\"b\" \"a`b\" \"\xc3\xa9\" 65 233 .Dur 10 "
       "\"hi\"}}",
       "`a\"b`|\"a`b\"|\"\\u00e9\"|U+0041|U+00E9 '\xc3\xa9'|90500000000|a|68"},
      {"{{printf \"%e|%f\" 1 \"x\"}}", "%!e(int=1)|%!f(string=x)"},
  });
}

// In this mode the result of an action is escaped while literal template text is copied as it
// stands. A pipeline that ends in html is escaped once, not twice. If html is followed by another
// stage, its output counts as ordinary text again, so the ampersands it produced are escaped a
// second time.
TEST(Template, HtmlMode) {
  const Escape h = Escape::Html;
  runTable({
      {"<p title=\"{{.Html}}\">{{.Html}}</p>",
       "<p title=\"&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;\">"
       "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;</p>",
       "", h},
      {"{{html .Html}}", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;", "", h},
      {"{{.Html | html}}", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;", "", h},
      {"{{.Html | html | printf \"%s\"}}",
       "&amp;lt;a href=&amp;#34;x&amp;#34;&amp;gt;&amp;amp;&amp;#39;&amp;lt;/a&amp;gt;", "", h},
      {"<a href=\"/build/{{pathescape .Build.Slug}}?q={{urlquery \"a&b\"}}\">",
       "<a href=\"/build/build-feature/x-0123456789abcdef?q=a%26b\">", "", h},
      {"{{.L}} {{.N}} <b>", "[a b c] 42 <b>", "", h},
      {"{{.Build.Commit.Message}}", "fix &lt;everything&gt; &amp; more", "", h},
      {"{{.Html}}", "<a href=\"x\">&'</a>", "", Escape::None},
  });
}

TEST(Template, ParseErrors) {
  runTable({
      {"line1\nline2 {{.S", "", "template: t:2: unclosed action"},
      {"{{if .T}}\nx\n", "", "template: t:3: unexpected EOF"},
      {"{{range .L}}", "", "missing {{end}}"},
      {"a\n\n{{nosuch .S}}", "", "template: t:3: function \"nosuch\" not defined"},
      {"{{end}}", "", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "", "unexpected {{else}}"},
      {"{{if .T}}{{else}}{{else}}{{end}}", "", "unexpected {{else}}"},
      {"{{range .L}}{{else if .T}}{{end}}", "", "in else"},
      {"{{/* open", "", "unclosed comment"},
      {"{{/* c */ .S}}", "", "comment ends before closing delimiter"},
      {"{{\"abc}}", "", "unterminated quoted string"},
      {"{{`abc}}", "", "unterminated raw quoted string"},
      {"{{\"\\q\"}}", "", "bad escape"},
      {"{{1.5}}", "", "floating-point"},
      {"{{12ab}}", "", "bad number syntax"},
      {"{{99999999999999999999}}", "", "integer overflow"},
      {"{{$x}}", "", "undefined variable: $x"},
      {"{{$x = 1}}", "", "undefined variable: $x"},
      {"{{if .T}}{{$y := 1}}{{end}}{{$y}}", "", "undefined variable: $y"},
      {"{{if .T}}{{$y := 1}}{{else}}{{$y}}{{end}}", "", "undefined variable: $y"},
      {"{{}}", "", "missing value for command"},
      {"{{if}}{{end}}", "", "missing value for if"},
      {"{{.S | }}", "", "missing value for command"},
      {"{{.S | \"x\"}}", "", "non executable command in pipeline stage 2"},
      {"{{(.S}}", "", "unclosed left paren"},
      {"{{.S)}}", "", "unexpected right paren"},
      {"{{.S#}}", "", "bad character '#'"},
      {"{{if $a, $b := .L}}{{end}}", "", "too many declarations in if"},
      {"{{template \"x\"}}", "", "{{template}} is not supported"},
      {"{{\"a\".S}}", "", "unexpected . after term"},
      {"{{.S.T(.S)}}", "", "unexpected \"(\" in operand"},
      {"{{nil}}", "", "template: t:1: nil is not a command"},
      {"{{if nil}}{{end}}", "", "nil is not a command"},
      {"{{print (nil)}}", "", "nil is not a command"},
  });
}

// The first row shows the full message: template name and line, the template being executed, the
// failing expression, then the reason; the others match only part of it. Absent optionals act as
// nil when a field is taken from them. Unsupported printf verbs and flags end execution with an
// error, unlike mismatched arguments, which are marked in the output.
TEST(Template, ExecErrors) {
  runTable({
      {"a\n{{.Build.Nope}}", "",
       "template: t:2: executing \"t\" at <.Build.Nope>: can't evaluate "
       "field Nope in type Build"},
      {"{{.Build.Slug 1}}", "", "Slug is not a method but has arguments"},
      {"{{.Build.ShortSHA \"x\"}}", "", "wrong number of args for ShortSHA: want 0 got 1"},
      {"{{\"x\" | .Build.Slug}}", "", "Slug is not a method but has arguments"},
      {"{{.S.Len}}", "", "can't evaluate field Len in type string"},
      {"{{.Nil.X}}", "", "nil pointer evaluating field X"},
      {"{{range $i, $b := .Nil}}{{else}}{{$b.X}}{{end}}", "", "nil pointer evaluating field X"},
      {"{{.Running.Commit.Hash}}{{.Running.StoppedAt.X}}", "", "nil pointer evaluating field X"},
      {"{{index .L 5}}", "", "error calling index: index out of range: 5"},
      {"{{index .L -1}}", "", "index out of range: -1"},
      {"{{index .L \"a\"}}", "", "cannot index list with type string"},
      {"{{index .N 1}}", "", "can't index item of type int"},
      {"{{len .N}}", "", "error calling len: len of type int"},
      {"{{len}}", "", "wrong number of args for len: want 1 got 0"},
      {"{{eq 1}}", "", "wrong number of args for eq: want at least 2 got 1"},
      {"{{eq 1 \"a\"}}", "", "incompatible types for comparison"},
      {"{{eq .L .L}}", "", "non-comparable type list"},
      {"{{lt true false}}", "", "invalid type for comparison"},
      {"{{printf 1}}", "", "format must be a string"},
      {"{{shorttime .S}}", "", "shorttime of type string"},
      {"{{range .S}}{{end}}", "", "range can't iterate over hello"},
      {"{{.S 1}}", "", "S is not a method"},
      {"{{printf \"%T\" 1}}", "", "error calling printf: printf: verb %T is not supported"},
      {"{{printf \"%p\" .S}}", "", "verb %p is not supported"},
      {"{{printf \"%#v\" .S}}", "", "the # flag of %v is not supported"},
      {"{{printf \"%[1]d\" 1}}", "", "argument indexes ([n]) are not supported"},
      {"{{$ 1}}", "", "can't give argument to non-function $ 1"},
      {"{{. 1}}", "", "can't give argument to non-function"},
  });
}

// Data need not be a map or record: a bare string works, and outside any block dot and $ are the
// same value.
TEST(Template, WholeDataAndDot) {
  auto tpl = ParseTemplate("t", "{{.}}|{{$}}");
  ASSERT_TRUE(tpl) << tpl.error();
  std::string out;
  ASSERT_TRUE(tpl->Execute(out, Value("dot")));
  EXPECT_EQ(out, "dot|dot");
}

TEST(Template, PartialOutputStaysOnError) {
  auto tpl = ParseTemplate("page", "before {{.Build.Slug}} {{.Build.Missing}} after");
  ASSERT_TRUE(tpl) << tpl.error();
  // Starts non-empty to show that Execute appends to the string and doesn't clear it.
  std::string out = "head|";
  Status st = tpl->Execute(out, testData());
  ASSERT_FALSE(st);
  // Everything before the failing action remains, down to the space in front of it; the text after
  // it is absent. A caller that wants all or nothing must discard the string itself on error.
  EXPECT_EQ(out, "head|before build-feature/x-0123456789abcdef ");
  EXPECT_EQ(st.error(),
            "template: page:1: executing \"page\" at <.Build.Missing>: can't evaluate field "
            "Missing in type Build");
}

TEST(Template, RecordPrintsFieldsInOrder) {
  // The initialisers stand in the same order as the values in the expected output, which lists
  // values without field names. Here the tags are present, so they print as a list with one entry.
  Commit c{"abc", k_time, "msg", "me", std::vector<std::string>{"v1"}};
  auto tpl = ParseTemplate("t", "{{.}}");
  ASSERT_TRUE(tpl);
  std::string out;
  ASSERT_TRUE(tpl->Execute(out, RecordView(c)));
  EXPECT_EQ(out, "{abc 2025-03-07 14:05:09.25 +0000 UTC msg me [v1]}");
}

// A record type declared the way other modules declare theirs.
struct Page {
  std::string Title;
  std::vector<Build> Log;
  std::optional<Build> Latest;
  // Registered as a method below, and called from a template by name without arguments.
  int Count() const { return static_cast<int>(Log.size()); }
};

// The parameter is unnamed because only its type matters: it selects this overload for Page. Field
// accepts a member pointer or a callable, so Upper and First are computed yet read like stored
// fields. First uses at(0), which throws on an empty Log, so a template may use it only when the
// page has at least one build.
const RecordType& RecordTypeOf(const Page*) {
  static const auto type = RecordTypeFor<Page>("Page")
                               .Field("Title", &Page::Title)
                               .Field("Log", &Page::Log)
                               .Field("Latest", &Page::Latest)
                               .Field("Upper", [](const Page& p) { return p.Title + "!"; })
                               .Field("First", [](const Page& p) { return p.Log.at(0); })
                               .Method("Count", &Page::Count);
  // The description is a function-local static: it is built on the first call, and the returned
  // reference stays valid afterwards.
  return type;
}

TEST(Template, CustomRecordType) {
  auto page = std::make_shared<Page>();
  page->Title = "t";
  page->Log = {*sampleBuild(), *sampleBuild()};
  // Makes the two builds distinguishable: First must yield 7, and the range must yield 7 and then
  // 9.
  page->Log[1].ID = 9;
  auto tpl = ParseTemplate(
      "t",
      "{{.Title}}{{.Upper}} {{.Count}} {{.Latest}} {{.First.ID}}{{range .Log}} {{.ID}}{{end}}");
  ASSERT_TRUE(tpl) << tpl.error();
  // The pointer is converted to a pointer to const first; both share ownership of the same page.
  Value data = RecordValue(std::shared_ptr<const Page>(page));
  page.reset();  // the value keeps the record alive
  std::string out;
  ASSERT_TRUE(tpl->Execute(out, data));
  EXPECT_EQ(out, "tt! 2 <nil> 7 7 9");
}

// Pins the limits from both sides. Blocks may nest 1000 deep and parentheses 100 deep, and the two
// add up: 900 blocks around 100 parentheses parse, 901 around 100 do not.
TEST(Template, NestingBound) {
  // Repeats the opening and closing parts around the middle: depth 2 with "(print ", "1" and ")"
  // gives (print (print 1)).
  auto nested = [](int depth, std::string_view open, std::string_view mid, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += mid;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The outermost print has no parentheses of its own, so depth is exactly the number of nested
  // parentheses.
  auto parens = [&](int depth) { return "{{print " + nested(depth, "(print ", "1", ")") + "}}"; };
  // At the bounds: parsed and executed.
  for (const std::string& text : {nested(1000, "{{if 1}}", "1", "{{end}}"), parens(100),
                                  nested(900, "{{with 1}}", parens(100), "{{end}}")}) {
    auto tpl = ParseTemplate("t", text);
    ASSERT_TRUE(tpl) << tpl.error();
    std::string out;
    // Nil data is enough, since these templates use only constants.
    ASSERT_TRUE(tpl->Execute(out, Value()));
    EXPECT_EQ(out, "1");
  }
  // Beyond them, and far beyond them: a clean error.
  for (const std::string& text :
       {nested(1001, "{{if 1}}", "", "{{end}}"), nested(1001, "{{with 1}}", "", "{{end}}"),
        parens(101), nested(901, "{{with 1}}", parens(100), "{{end}}"),
        nested(20000, "{{range .}}", "", "{{end}}"), "{{" + nested(20000, "(", "1", ")") + "}}",
        nested(20000, "{{with 1}}{{if (1)}}", "", "{{end}}{{end}}")}) {
    auto tpl = ParseTemplate("t", text);
    ASSERT_FALSE(tpl);
    // The message is cut to 200 characters in the failure report because the largest templates
    // here run to hundreds of thousands of characters.
    EXPECT_NE(tpl.error().find("nesting too deep"), std::string::npos)
        << tpl.error().substr(0, 200);
  }
}

TEST(Template, RunawayRangesEnd) {
  // 40 nested ranges over two elements: 2^40 iterations unless stopped.
  std::string s;
  // Uses $.L because inside a range dot is the current element, an integer with no field L.
  for (int i = 0; i < 40; ++i) s += "{{range $.L}}";
  s += "x";
  for (int i = 0; i < 40; ++i) s += "{{end}}";
  auto tpl = ParseTemplate("t", s);
  ASSERT_TRUE(tpl) << tpl.error();
  std::string out;
  // Only maxSteps is given, so maxOutput keeps its default; the step limit has to be what stops
  // the loop. The second run below reverses the roles.
  Status st = tpl->Execute(out, ValueMap{{"L", ValueList{1, 2}}}, Escape::None,
                           ExecLimits{.maxSteps = 100000});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("too many steps"), std::string::npos) << st.error();
  // Output is bounded the same way.
  out.clear();
  st = tpl->Execute(out, ValueMap{{"L", ValueList{1, 2}}}, Escape::None,
                    ExecLimits{.maxOutput = 1000});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("output too large"), std::string::npos) << st.error();
  // The limit is not exact to the byte: output may run slightly past 1000, but it has to stop near
  // it.
  EXPECT_LT(out.size(), 1100u);
  // Also when the last action alone writes past the bound.
  auto padded = ParseTemplate("t", R"({{printf "%999999s" "x"}})");
  ASSERT_TRUE(padded) << padded.error();
  out.clear();
  // A single action pads to 999999 characters and nothing follows it, so a check made only before
  // the next action would miss this.
  st = padded->Execute(out, Value(), Escape::None, ExecLimits{.maxOutput = 1000});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("output too large"), std::string::npos) << st.error();
}

// The default limits must leave room for this honest load: 100000 iterations and 588890
// characters, made up of 488890 digits and 100000 commas.
TEST(Template, HugeListAndConcurrentExecution) {
  ValueList list;
  for (int i = 0; i < 100000; ++i) list.push_back(i);
  Value data = ValueMap{{"L", std::move(list)}};
  auto tpl = ParseTemplate("t", "{{range .L}}{{.}},{{end}}");
  ASSERT_TRUE(tpl);
  // ASSERT_TRUE returns only from this lambda, so a failure on the main thread still reaches the
  // join; destroying a thread that hasn't been joined would end the program.
  auto render = [&](std::string& out) { ASSERT_TRUE(tpl->Execute(out, data)); };
  std::string a, b;
  // Both threads share the parsed template and the data, but each writes to its own string. b may
  // be read only after the join.
  std::thread other([&] { render(b); });
  render(a);
  other.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.starts_with("0,1,2,"));
  EXPECT_TRUE(a.ends_with(",99999,"));
}

TEST(Template, LineNumbersAcrossMultilineActions) {
  auto tpl =
      ParseTemplate("install.sh", "#!/bin/sh\n{{/* two\nlines */\n-}}\n{{.S\n}}\n{{.S.Nope}}\n");
  ASSERT_TRUE(tpl) << tpl.error();
  std::string out;
  Status st = tpl->Execute(out, ValueMap{{"S", "s"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("template: install.sh:7: ")) << st.error();
  EXPECT_EQ(out, "#!/bin/sh\ns\n");
}

// Random templates built from the language's pieces: each either parses and
// runs or reports an error; nothing crashes or hangs.
TEST(Template, RandomTemplatesNeverCrash) {
  // Mixes valid tokens with broken ones, such as lone quotes, a bare 0x and a byte that isn't
  // valid UTF-8, so that both the parser's error paths and execution get exercised.
  const std::vector<std::string_view> pieces = {
      "{{",     "}}",          "{{- ",
      " -}}",   "{{/*",        "*/}}",
      "if ",    "else ",       "end",
      "range ", "with ",       ".S",
      ".L",     ".Build",      ".Commit",
      ".Hash",  ".Nil",        ".M",
      ".k",     "$",           "$x",
      " := ",   " = ",         ", ",
      " | ",    "(",           ")",
      "\"a\"",  "`r`",         "'c'",
      "1",      "-2",          "0x",
      "nil",    "true",        " ",
      "\n",     "printf ",     "\"%d %s %q %5.2x\"",
      "index ", "len ",        "eq ",
      "and ",   "or ",         "not ",
      "html ",  "pathescape ", "print ",
      "x",      "{",           "}",
      "\"",     "\\",          "#",
      "\xff",
  };
  // The fixed seed makes every run produce the same templates, so a failure can be repeated.
  // Taking the remainder keeps that true across standard libraries, whose distribution classes may
  // give different sequences.
  std::mt19937 rng(12345);
  Value data = testData();
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Between 1 and 24 pieces.
    const size_t n = 1 + rng() % 24;
    for (size_t k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    auto tpl = ParseTemplate("fuzz", text);
    if (!tpl) {
      EXPECT_TRUE(tpl.error().starts_with("template: fuzz:")) << text << " -> " << tpl.error();
      continue;
    }
    std::string out;
    // Odd rounds run in HTML mode, even ones without escaping. The explicit limits keep any
    // generated loop short: 100000 steps and 1048576 bytes of output.
    Status st = tpl->Execute(out, data, i % 2 ? Escape::Html : Escape::None,
                             ExecLimits{.maxSteps = 100000, .maxOutput = 1 << 20});
    // Success and failure are both fine here; only the form of the error is checked.
    if (!st) {
      EXPECT_TRUE(st.error().starts_with("template: fuzz:")) << text << " -> " << st.error();
    }
  }
}

// A default-constructed Template has had nothing parsed into it, and executing it must report
// failure through the status.
TEST(Template, EmptyTemplateObject) {
  Template empty;
  std::string out;
  EXPECT_FALSE(empty.Execute(out, Value()));
}

}  // namespace
}  // namespace kilnyard
