// Test helpers: a fresh private folder per test, removed afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "shared/testsupport/temp_dir.h"

namespace quornell::history::testing {

class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("quornell-history-") {}
  std::string operator/(const std::string& rel) const { return file(rel); }
};

// The inner braces close the stream, and so flush it, before chmod runs. The mode is set
// explicitly because the umask can narrow what creation gives.
inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(path.c_str(), mode);
}

inline bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace quornell::history::testing
