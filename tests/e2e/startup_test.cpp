// Start-up of the real binary: configuration file, data directory, database
// and listener, and a server that keeps serving under idle connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

// Used to aim a second server at a port that a running one already holds.
std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A malformed text makes parse throw, and gtest reports the throw as a failure of the calling
// test, so callers get no error to check.
nlohmann::json readJson(const std::string& path) {
  return nlohmann::json::parse(ReadFile(path).value());
}

TEST(Startup, CreatesConfigDataDirAndDatabase) {
  TempDir dir;
  // Port 0 lets the kernel choose a free port, so servers on one machine do not collide;
  // WaitListening then hands back the port that was bound.
  ServerProcess server(dir.path(), {"start", "--addr", "127.0.0.1:0"});
  ASSERT_TRUE(server.WaitListening()) << server.Stderr();

  const std::string config_path = dir.path() + "/config.json";
  const std::string text = ReadFile(config_path).value();
  // The file stops right after its last JSON character, unlike db.json below, which is expected to
  // end in a newline.
  EXPECT_NE(text.back(), '\n');
  auto config = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (auto it = config.begin(); it != config.end(); ++it) keys.push_back(it.key());
  // The count is exact, so a setting added to or dropped from the written file has to change this
  // number too.
  EXPECT_EQ(config.size(), 48u);
  EXPECT_EQ(config["MaxLiveReaders"], 256);
  // The file keeps the flag's text, port 0 included, and not the port the kernel chose. Writing
  // the bound port would pin every later start to it.
  EXPECT_EQ(config["Addr"], "127.0.0.1:0");
  EXPECT_EQ(config["Cleanup"], true);
  EXPECT_EQ(config["TestCommands"], nlohmann::json::array());
  EXPECT_EQ(config["Runner"], "local");
  // Plain HTTP until both TLS files are set.
  EXPECT_EQ(config["TLSCert"], "");
  EXPECT_EQ(config["TLSKey"], "");
  // regex_match must cover the whole string, so the token is exactly 32 lower-case hex digits; 31
  // or 33 of them fail. The value itself is not compared, only its form.
  EXPECT_TRUE(std::regex_match(config["Token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  // Searched in the raw text because parsing drops the layout: an empty list has to stay on one
  // line, with one space after the colon.
  EXPECT_NE(text.find("\"TestCommands\": []"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(config_path.c_str(), &st), 0);
  // The mask strips the file type bits that stat puts in the same field. What is left must be
  // owner read and write alone, since the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(ReadFile(dir.path() + "/data/db.json").value(), "[]\n");
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("warning configuration file ./config.json not found"), std::string::npos);
  EXPECT_NE(err.find("warning creating new configuration at ./config.json"), std::string::npos);
  EXPECT_NE(err.find("info kilnyard starting on 127.0.0.1:0"), std::string::npos);
  // The time of the run is not known here, so only the form of the stamp is matched, for instance
  // 2025/03/07 14:05:09. regex_search lets the line stand anywhere in the output.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN: no db file found, creating new one)")))
      << err;
}

TEST(Startup, FileOverridesFlagAndTokenPersists) {
  TempDir dir;
  // A fixed token makes the last check exact: a server that generated a token of its own and saved
  // it would change this value.
  const std::string token = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json",
                        "{\"Addr\": \"127.0.0.1:0\", \"Token\": \"" + token + "\"}", 0600));
  {
    // The flag names a host that cannot be resolved: only the file's value
    // lets the server listen.
    ServerProcess server(dir.path(), {"start", "--addr", "flag.invalid:0"});
    EXPECT_TRUE(server.WaitListening()) << server.Stderr();
    EXPECT_NE(server.Stderr().find("kilnyard starting on 127.0.0.1:0"), std::string::npos)
        << server.Stderr();
  }
  // The file is only read, never rewritten, when it exists.
  EXPECT_EQ(readJson(dir.path() + "/config.json")["Token"], token);
}

TEST(Startup, NewFileRecordsFlagsAndKeepsItsToken) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/etc").c_str(), 0755), 0);
  const std::string config_path = dir.path() + "/etc/x.json";
  std::string first_token;
  {
    // The flag stands before the subcommand here and after it in the other tests, so both orders
    // have to parse.
    ServerProcess server(dir.path(), {"--addr", "127.0.0.1:0", "start", "--config", config_path});
    ASSERT_TRUE(server.WaitListening()) << server.Stderr();
    auto config = readJson(config_path);
    EXPECT_EQ(config["Addr"], "127.0.0.1:0");
    first_token = config["Token"];
  }
  // No --addr this time: the address now has to come from the file that the first run wrote. The
  // first server's object is gone by then, as its block has ended.
  ServerProcess again(dir.path(), {"start", "--config", config_path});
  ASSERT_TRUE(again.WaitListening()) << again.Stderr();
  EXPECT_EQ(readJson(config_path)["Token"], first_token);
}

TEST(Startup, ScriptTemplatesBesideTheConfigFile) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/etc").c_str(), 0755), 0);
  // The placeholder has to come back unexpanded, which shows that the template on disk is not
  // replaced by its rendered form.
  const std::string edited = "#!/bin/sh\necho {{.RepoName}} edited\n";
  ASSERT_TRUE(WriteFile(dir.path() + "/etc/install.sh", edited, 0644));
  // The config path is relative, and the log lines checked below name the templates by the same
  // relative directory. c.json does not exist yet, so this start creates it next to the edited
  // install.sh.
  ServerProcess server(dir.path(), {"start", "--addr", "127.0.0.1:0", "--config", "etc/c.json"});
  ASSERT_TRUE(server.WaitListening()) << server.Stderr();
  // The edited file is loaded as it is; the missing one is created.
  EXPECT_EQ(ReadFile(dir.path() + "/etc/install.sh").value(), edited);
  const std::string test_sh = ReadFile(dir.path() + "/etc/test.sh").value();
  EXPECT_TRUE(test_sh.starts_with("#!/bin/sh\n")) << test_sh;
  EXPECT_NE(test_sh.find("{{range .TestCommands}}"), std::string::npos);
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("info loading install.sh template from: etc/install.sh"), std::string::npos);
  // Here npos is the wanted result: the template that exists must not be reported as missing,
  // while test.sh below must be.
  EXPECT_EQ(err.find("install.sh file etc/install.sh not found"), std::string::npos);
  EXPECT_NE(err.find("warning test.sh file etc/test.sh not found"), std::string::npos);
  EXPECT_NE(err.find("warning creating new test.sh at etc/test.sh"), std::string::npos);
}

// One bad byte in db.json does not keep the server from starting: it reads
// as U+FFFD, as does an unpaired surrogate, and a repeated key takes its
// last value.
TEST(Startup, DatabaseWithBadTextLoads) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/data").c_str(), 0755), 0);
  ASSERT_TRUE(
      WriteFile(dir.path() + "/data/db.json",
                "[{\"ID\": 0, \"Stdout\": \"first\", \"StoppedAt\": \"2025-03-07T14:05:09Z\","
                " \"Stdout\": \"\\nok \xff\xe2\x82 \\ud800 done\"}]",
                0644));
  ServerProcess server(dir.path(), {"start", "--addr", "127.0.0.1:0"});
  auto port = server.WaitListening();
  ASSERT_TRUE(port) << server.Stderr();
  const HttpReply log = HttpRequest(*port, "GET", "/build/0/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_NE(log.body.find("ok \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd done"), std::string::npos)
      << log.body;
}

// Each case starts the server in a fresh directory holding just the files it names, and wants exit
// status 1, the given text in the log and an untouched configuration file.
TEST(Startup, FatalConditionsExitWithStatusOne) {
  struct Case {
    std::string name;
    std::string config;  // config.json content; empty: none
    std::string db;      // data/db.json content; empty: none
    std::string expected_log;
  };
  const Case cases[] = {
      {"broken config", "{\n\"Addr\": ", "",
       "fatal configuration failed: ./config.json: line 2, column 9: "},
      {"wrong type", "{\"Cleanup\": 1, \"Addr\": \"127.0.0.1:0\"}", "",
       "fatal configuration failed: "},
      {"db not an array", "{\"Addr\": \"127.0.0.1:0\"}", "{\"ID\": 1}", "failed to parse db file:"},
      {"db syntax", "{\"Addr\": \"127.0.0.1:0\"}", "[{", "failed to parse db file:"},
      {"bad address", "{\"Addr\": \"127.0.0.1\"}", "", "fatal listen tcp 127.0.0.1: "},
      // Never a silent wrap-around to another port.
      {"port too large", "{\"Addr\": \"127.0.0.1:99999\"}", "",
       "fatal listen tcp 127.0.0.1:99999: invalid port \"99999\" in Addr"},
      {"bad host", "{\"Addr\": \"127.0.0.1.1:80\"}", "",
       "fatal listen tcp 127.0.0.1.1:80: invalid host \"127.0.0.1.1\" in Addr"},
      {"empty DataDir", "{\"Addr\": \"127.0.0.1:0\", \"DataDir\": \"\"}", "",
       "fatal DataDir is empty: set it in ./config.json"},
      {"DataDir a file", "{\"Addr\": \"127.0.0.1:0\", \"DataDir\": \"config.json\"}", "",
       "fatal DataDir config.json is not a directory"},
      {"unknown runner", "{\"Addr\": \"127.0.0.1:0\", \"Runner\": \"remote\"}", "",
       "fatal configuration failed: unknown Runner \"remote\""},
      {"bad schedule",
       "{\"Addr\": \"127.0.0.1:0\", \"Schedules\": [{\"Cron\": \"0 25 * * *\", "
       "\"Branch\": \"main\"}]}",
       "", "fatal configuration failed: ./config.json: config field Schedules[0]: cron"},
      {"install.sh unreadable", "{\"Addr\": \"127.0.0.1:0\"}", "",
       "fatal unable to read install.sh file: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.config.empty()) {
      ASSERT_TRUE(WriteFile(dir.path() + "/config.json", c.config, 0600));
    }
    // The case is picked out by its name, so renaming it in the table alone would drop this setup
    // and the server would find nothing wrong.
    if (c.name == "install.sh unreadable") {
      // A directory under the template's name exists but cannot be read as a file, whatever user
      // runs the test; permission bits would not stop root.
      ASSERT_EQ(mkdir((dir.path() + "/install.sh").c_str(), 0755), 0);
    }
    if (!c.db.empty()) {
      ASSERT_EQ(mkdir((dir.path() + "/data").c_str(), 0755), 0);
      ASSERT_TRUE(WriteFile(dir.path() + "/data/db.json", c.db, 0644));
    }
    // No --addr is passed, so the address under test comes from the configuration file alone.
    ServerProcess server(dir.path(), {"start"});
    EXPECT_EQ(server.WaitExit(), 1) << c.name;
    EXPECT_NE(server.Stderr().find(c.expected_log), std::string::npos) << c.name << "\n"
                                                                       << server.Stderr();
    // A failed start must leave the user's file byte for byte as it was, even when it could not be
    // parsed.
    if (!c.config.empty()) {
      EXPECT_EQ(ReadFile(dir.path() + "/config.json").value(), c.config);
    }
  }
}

TEST(Startup, UnknownKeysWarnWithTheNearestKey) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json",
                        R"({"Adr": "0.0.0.0:1", "repo_locator": "x", "RepoName": "r"})", 0600));
  // The mistyped key leaves Addr to the flag, as if absent.
  ServerProcess server(dir.path(), {"start", "--addr", "127.0.0.1:0"});
  ASSERT_TRUE(server.WaitListening()) << server.Stderr();
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("warning unknown configuration key \"Adr\" (did you mean \"Addr\"?)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warning unknown configuration key \"repo_locator\" (did you mean "
                     "\"RepoLocator\"?)\n"),
            std::string::npos)
      << err;
  // RepoName is a known key, so its quoted form, as a warning would print it, must not appear.
  EXPECT_EQ(err.find("\"RepoName\""), std::string::npos) << err;
}

TEST(Startup, AddressInUseIsFatal) {
  // Separate directories keep the two servers from sharing a configuration or database, which
  // leaves the port as the only thing they can clash over.
  TempDir first_dir, second_dir;
  ServerProcess first(first_dir.path(), {"start", "--addr", "127.0.0.1:0"});
  auto port = first.WaitListening();
  ASSERT_TRUE(port) << first.Stderr();
  ServerProcess second(second_dir.path(), {"start", "--addr", loopback(*port)});
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(second.Stderr().find("address already in use"), std::string::npos) << second.Stderr();
}

TEST(Startup, CreatesNestedDataDirectory) {
  TempDir dir;
  // Neither deep nor deep/er exists beforehand, so the server has to create all three levels
  // before it can write db.json.
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json",
                        R"({"Addr": "127.0.0.1:0", "DataDir": "deep/er/data"})", 0600));
  ServerProcess server(dir.path(), {"start"});
  ASSERT_TRUE(server.WaitListening()) << server.Stderr();
  EXPECT_EQ(ReadFile(dir.path() + "/deep/er/data/db.json").value(), "[]\n");
}

TEST(Startup, ParserErrorsExitWithStatusOne) {
  TempDir dir;
  // The first element spells out its type so that the type of the list can be deduced; the other
  // two convert to it. The loop takes a copy because the program path is inserted in front.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"start", "--config"}, {"nosuchcommand"}}) {
    args.insert(args.begin(), KilnyardBinary());
    // After the insertion args[0] is the program, so args[1] is the first argument of the case.
    EXPECT_EQ(RunCommand(args, dir.path()).status, 1) << args[1];
  }
  auto help = RunCommand({KilnyardBinary(), "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("self-hosting build and artifacts server"), std::string::npos);
  auto completion = RunCommand({KilnyardBinary(), "completion", "bash"}, dir.path());
  EXPECT_EQ(completion.status, 0);
  // complete -F is the bash command that ties a completion function to a program, so its presence
  // shows that a usable bash script was printed.
  EXPECT_NE(completion.output.find("complete -F"), std::string::npos);
}

TEST(Server, KeepAliveHeadAndIdleConnections) {
  TempDir dir;
  ServerProcess server(dir.path(), {"start", "--addr", "127.0.0.1:0"});
  auto port = server.WaitListening();
  ASSERT_TRUE(port) << server.Stderr();

  // Two requests on one connection: both answered.
  std::string two = RawExchange(*port,
                                "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                "HEAD /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Status lines are counted, whatever their codes. The second search starts one character further
  // on, as it would otherwise find the first line again.
  size_t first = two.find("HTTP/1.1 ");
  ASSERT_NE(first, std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 ", first + 1), std::string::npos) << two;

  // A thousand connections that send nothing, or half a request, do not keep
  // another client from being served.
  namespace asio = boost::asio;
  // Declared before the sockets so that it is destroyed after them; they refer to it until they
  // close.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(*port));
  // Even rounds send nothing and odd ones send headers without the closing blank line, so 500
  // connections stay silent and 500 stay half finished.
  for (int i = 0; i < 1000; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(endpoint, ec);
    // A refused connection, for example at the limit of open files, ends the loop early and shows
    // up in the size check below.
    if (ec) break;
    if (i % 2) asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")), ec);
    // Keeping the socket in the vector holds the connection open; left in the loop body it would
    // close at the end of the round.
    idle.push_back(std::move(s));
  }
  EXPECT_EQ(idle.size(), 1000u);
  HttpReply reply = HttpRequest(*port, "GET", "/nothing/here");
  // Any status will do, 404 included: what counts is that a reply came while the others were still
  // connected.
  EXPECT_NE(reply.status, 0);
  // With a zero timeout this only polls: no value means that the process has not exited.
  EXPECT_FALSE(server.WaitExit(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace kilnyard::testing
