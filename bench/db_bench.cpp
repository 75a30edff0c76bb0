// Times saving and loading a large build database against plain tools on the
// same file: cp for Save, a Python json.load for Load.
//
//   db_bench [--builds N] [--output BYTES] [--runs N] [--dir PATH]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/build_log.h"
#include "util/fs.h"

// Generates synthetic builds, writes them once into a fresh temporary directory, and then works
// through the timed steps in an order that matters. The first Load fills the log that Save and the
// encoder read, and the file Save leaves behind is the input for the loading, decoding, cp and
// Python steps. Most failures inside timed bodies only set a shared flag, so the directory is
// still removed before the flag decides between an error exit and the printed table.
extern char** environ;

namespace {

using namespace kilnyard;
using Clock = std::chrono::steady_clock;

// Needs at least one run, since an empty vector has no middle element; main refuses less. An even
// count gives the upper of the two middle times: with 4 runs, index 2, the third smallest.
double medianMs(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Runs `argv` without a shell and waits; exits the bench on failure.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // One slot more than the arguments, for the null pointer that ends the array. The pointers
  // borrow from argv, which outlives the child's start.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // Looks the program up in PATH and hands the child this process's environment.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so it is tested for separately and counts as
  // failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
}

// Build output of about `size` bytes that looks like a compiler run: mostly
// ASCII lines, some tabs, quotes, angle brackets and a little UTF-8.
std::string fakeOutput(size_t size, int seed) {
  static const char* lines[] = {
      "g++ -std=c++20 -O2 -Wall -Wextra -Isrc -c src/store/build_log.cpp -o build/build_log.o\n",
      "In file included from src/http/server.cpp:3:\n",
      "src/http/server.cpp:42:10: warning: unused variable 'x' [-Wunused-variable]\n",
      "\t std::vector<std::string> names = {\"a\", \"b\"};\n",
      "ar rcs build/libcore.a build/a.o build/b.o build/c.o && echo done\n",
      "tests passed: 128 \xe2\x9c\x93 (caf\xc3\xa9)\n",
      "make[1]: Leaving directory '/srv/kilnyard/data/build-4711/kilnyard'\n",
  };
  std::string out = "\n";
  int i = seed;
  while (out.size() < size) out += lines[i++ % std::size(lines)];
  // Whole lines overshoot, so the text is cut to exactly `size` bytes, possibly in the middle of a
  // line. A size of 0 drops even the leading newline.
  out.resize(size);
  return out;
}

BuildList makeBuilds(int count, size_t output) {
  BuildList builds;
  const TimePoint base = Now();
  for (int i = 0; i < count; ++i) {
    auto b = std::make_shared<Build>();
    b->ID = i;
    char hash[41];
    // 8 + 32 hex digits and the terminator fill the 41 bytes exactly. The product wraps modulo
    // 2^32, and because the multiplier is odd, different indexes still get different first eight
    // digits.
    std::snprintf(hash, sizeof hash, "%08x%032x", unsigned(i * 2654435761u), unsigned(i));
    b->Commit = Commit{hash, base - std::chrono::hours(count - i),
                       "Fix the thing in build " + std::to_string(i) + "\n\nLonger body text.",
                       "Ana Developer", std::nullopt};
    // Every third build, starting with 0, gets a branch of its own (feature-0, feature-3); the
    // others share main.
    b->Branch = i % 3 ? "main" : "feature-" + std::to_string(i);
    b->CreatedAt = base - std::chrono::minutes(count - i);
    b->StatusCode = i % 7 ? 0 : 2;
    b->Stdout = fakeOutput(output, i);
    b->BuildPath = "data/build-" + std::to_string(100000 + i) + "/kilnyard";
    b->Slug = "build-" + b->Branch + "-" + hash;
    b->ArtifactPath = "data/" + b->Slug;
    b->StartedAt = b->CreatedAt + std::chrono::seconds(1);
    // The extra `i` milliseconds make the durations differ: build 5 runs for 83.128 s.
    b->StoppedAt = *b->StartedAt + std::chrono::milliseconds(83'123 + i);
    b->Duration = *b->StoppedAt - *b->StartedAt;
    builds.push_back(std::move(b));
  }
  return builds;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  size_t output = 2048;
  int runs = 7;
  std::string dir;
  // Flags are read in pairs with their values, so a last flag without a value is ignored, as is an
  // unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--builds") count = std::atoi(argv[i + 1]);
    if (flag == "--output") output = size_t(std::atol(argv[i + 1]));
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
  }
  // Zero builds is a valid, empty database; zero runs would leave no median to take.
  if (count < 0 || runs < 1) return 2;

  // A directory on the same disk as the working directory, not /tmp, which
  // may be in memory.
  std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/db-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so the final path can be copied only after this call.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string data = tmpl;
  const std::string db_file = data + "/db.json";

  BuildLog log(data);
  if (!WriteFile(db_file, EncodeBuilds(makeBuilds(count, output)), 0666).ok()) return 1;
  // Save writes what the log holds, so the generated builds must be loaded before it is timed.
  if (!log.Load().ok()) return 1;

  bool failed = false;
  const double save_ms = medianMs(runs, [&] {
    if (Status st = log.Save(); !st) {
      std::fprintf(stderr, "save: %s\n", st.error().c_str());
      failed = true;
    }
  });
  struct stat st {};
  // Taken after the last Save, so this is the size of the file as Save wrote it, used as the check
  // below and in the report.
  stat(db_file.c_str(), &st);

  const double encode_ms = medianMs(runs, [&] {
    std::string text = EncodeBuilds(log.Snapshot());
    if (text.size() != size_t(st.st_size)) failed = true;
  });

  // The disk's share of Save: the same bytes written and flushed, nothing else.
  const std::string raw_file = data + "/raw.json";
  const std::string encoded = EncodeBuilds(log.Snapshot());
  const double write_ms = medianMs(runs, [&] {
    const int fd = ::open(raw_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // A short write counts as a failure rather than being continued, and fsync is reached only
    // when every byte was written.
    if (fd < 0 || ::write(fd, encoded.data(), encoded.size()) != ssize_t(encoded.size()) ||
        ::fsync(fd) != 0) {
      failed = true;
    }
    if (fd >= 0) ::close(fd);
  });

  BuildLog loaded(data);
  const double load_ms = medianMs(runs, [&] {
    if (!loaded.Load().ok()) failed = true;
  });
  // Also shows that repeated loads replace the builds instead of adding to them: 7 runs over 10000
  // builds must still end with 10000.
  if (loaded.Snapshot().size() != size_t(count)) failed = true;

  // Read before the clock starts, so the decode time contains no file access.
  const std::string text = ReadFile(db_file).value();
  const double decode_ms = medianMs(runs, [&] {
    if (!DecodeBuilds(text).ok()) failed = true;
  });

  const std::string copy = data + "/copy.json";
  const double cp_ms = medianMs(runs, [&] { run({"cp", db_file, copy}); });
  const double py_ms = medianMs(runs, [&] {
    run({"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", db_file});
  });
  // The same parse timed inside Python, without its start-up.
  const std::string timed_parse =
      "import json,sys,time\n"
      "t=time.perf_counter(); json.load(open(sys.argv[1])); t=time.perf_counter()-t\n"
      "open(sys.argv[2],'w').write(str(t*1000))";
  // run() does not capture a child's output, so the script passes its time back through this file.
  const std::string py_out = data + "/py-ms.txt";
  std::vector<double> py_parse;
  for (int i = 0; i < runs; ++i) {
    run({"python3", "-c", timed_parse, db_file, py_out});
    py_parse.push_back(std::atof(ReadFile(py_out).value().c_str()));
  }
  std::sort(py_parse.begin(), py_parse.end());
  // Same middle element as medianMs, which cannot be used here because the times come from the
  // child and not from this clock.
  const double py_parse_ms = py_parse[py_parse.size() / 2];

  std::error_code ec;
  // The error_code form does not throw, so a failed removal does not lose the results.
  std::filesystem::remove_all(data, ec);
  if (failed) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  std::printf("db.json: %d builds, %zu bytes of output each, %.1f MiB; median of %d runs\n", count,
              output, double(st.st_size) / (1 << 20), runs);
  std::printf("  Save (encode, backup link, write, fsync, rename): %8.1f ms\n", save_ms);
  std::printf("    encode alone:                                   %8.1f ms\n", encode_ms);
  std::printf("    write + fsync of the same bytes alone:          %8.1f ms\n", write_ms);
  // A ratio above 1 means Save was slower than cp: 30 ms against 20 ms prints 1.50.
  std::printf("  cp of db.json:                                    %8.1f ms  (Save/cp = %.2f)\n",
              cp_ms, save_ms / cp_ms);
  std::printf("  Load (read + decode):                             %8.1f ms\n", load_ms);
  std::printf("    decode alone:                                   %8.1f ms\n", decode_ms);
  std::printf(
      "  python3 json.load, whole process:                 %8.1f ms  (Load/python = %.2f)\n", py_ms,
      load_ms / py_ms);
  std::printf("    json.load timed inside python3:                 %8.1f ms  (Load/that = %.2f)\n",
              py_parse_ms, load_ms / py_parse_ms);
  return 0;
}
