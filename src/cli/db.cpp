/*
 * Moves build history between the configured store and db.json text, and overlays an optional
 * configuration file first. Both commands open the store through BuildLog and must Load it before
 * reading or importing. Export streams a snapshot to standard output piece by piece, which is why
 * messages go to the separate error stream. Each failure is printed there and becomes exit code 1.
 */
#include "cli/db.h"

#include <unistd.h>

#include "store/build_log.h"
#include "store/db_codec.h"
#include "util/fs.h"

namespace kilnyard {

bool ReadDbConfig(Config& config, const std::string& path, std::ostream& err) {
  if (!Exists(path)) return true;
  Result<std::string> text = ReadFile(path);
  if (!text) {
    err << "configuration failed: " << text.error() << "\n";
    return false;
  }
  if (Status decoded = DecodeConfig(*text, config); !decoded) {
    err << "configuration failed: " << path << ": " << decoded.error() << "\n";
    return false;
  }
  return true;
}

int RunDbExport(const Config& config, std::ostream& err) {
  BuildLog log(config);
  if (Status loaded = log.Load(); !loaded) {
    err << loaded.error() << "\n";
    return 1;
  }
  std::string buffer;
  Status written = EncodeBuildsTo(log.Snapshot(), buffer, 1 << 20, [](std::string_view piece) {
    return WriteAll(STDOUT_FILENO, piece, "standard output");
  });
  if (!written) {
    err << "export: " << written.error() << "\n";
    return 1;
  }
  return 0;
}

int RunDbImport(const Config& config, const std::string& file, std::ostream& err) {
  Result<std::string> text = ReadFile(file);
  if (!text) {
    err << "import: " << text.error() << "\n";
    return 1;
  }
  // Decoded before the store is opened, so a malformed file ends the command without touching the
  // database.
  Result<BuildList> builds = DecodeBuilds(*text);
  if (!builds) {
    err << "import: " << file << ": " << builds.error() << "\n";
    return 1;
  }
  BuildLog log(config);
  if (Status loaded = log.Load(); !loaded) {
    err << loaded.error() << "\n";
    return 1;
  }
  // Taken now because the list is moved into Import below.
  const size_t count = builds->size();
  if (Status imported = log.Import(std::move(*builds)); !imported) {
    err << "import: " << imported.error() << "\n";
    return 1;
  }
  err << "imported " << count << " builds into " << log.DatabasePath() << "\n";
  return 0;
}

}  // namespace kilnyard
