// Helpers of the configuration tests: a private temporary folder and config files written into it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "assistant/internal/config/loader.h"
#include "shared/base/files.h"

namespace quornell::config::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qcfg-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

inline std::string ReadFile(const std::string& path) {
  auto text = base::read_file(path, 1 << 24);
  return text ? *text : std::string("<unreadable>");
}

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Loads `text` as config.json through the real file checks; the error text, or "" on success.
inline std::string LoadError(std::string_view text) {
  TempDir dir;
  WriteFile(dir.file("config.json"), text);
  auto cfg = LoadConfig(base::default_fs(), dir.file("config.json"), false);
  return cfg ? "" : cfg.error().message();
}

inline Config MustLoad(std::string_view text) {
  TempDir dir;
  WriteFile(dir.file("config.json"), text);
  auto cfg = LoadConfig(base::default_fs(), dir.file("config.json"), false);
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message()) << "\n" << text;
  return cfg ? *cfg : Config{};
}

}  // namespace quornell::config::testing
