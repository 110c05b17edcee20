// Helpers of the outbound tests: a private temporary folder with small file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/testsupport/temp_dir.h"

namespace quornell::outbound::testing {

class Dir : public testsupport::TempDir {
 public:
  Dir() : testsupport::TempDir("qout-") {}

  // Creates missing parent folders and replaces earlier content. The explicit chmod makes the mode
  // exact whatever the umask, also on an existing file.
  void write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
    std::ofstream(file(name), std::ios::binary) << text;
    ::chmod(file(name).c_str(), mode);
  }
  // A missing file reads as empty text, so check existence separately where it matters.
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(file(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Permission bits without the file type. lstat reports a link itself, not its target; 0 also
  // means the path is missing.
  mode_t mode(const std::string& name) const {
    struct stat st {};
    return ::lstat(file(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

}  // namespace quornell::outbound::testing
