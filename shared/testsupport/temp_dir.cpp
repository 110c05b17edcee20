/*
 * Makes and removes a test's folder, replaces files by rename and reads JSON lines back. An empty
 * path_ is the one mark of a folder that was not made, and both ok() and the destructor go by it.
 */
#include "shared/testsupport/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quornell::testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable string.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp " + tmpl + ": " + std::strerror(errno);
    return;
  }
  ::chmod(tmpl.c_str(), 0700);
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

bool replace_file(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open or write shows here, before the rename could put a broken file over a good
    // one.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::vector<base::Json> read_json_lines(const std::string& path) {
  std::vector<base::Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto record = base::Json::parse(line, nullptr, false);
    if (!record.is_discarded()) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace quornell::testsupport
