// A fresh directory per test, removed with everything in it at the end.
#pragma once

#include <string>

namespace kilnyard::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the directory, without a trailing slash.
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace kilnyard::testing
