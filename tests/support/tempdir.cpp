/*
 * Creates a uniquely named directory under TMPDIR, or /tmp when that is unset or empty.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kilnyard::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base && *base) ? base : "/tmp";
  pattern += "/kilnyard-test-XXXXXX";
  // mkdtemp() replaces the X characters in place.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps filesystem errors from throwing here.
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace kilnyard::testing
