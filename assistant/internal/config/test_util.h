// Helpers of the configuration tests: a private temporary folder and config files written into it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "assistant/internal/config/loader.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::config::testing {

// A fresh private folder, removed with everything in it on destruction.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("qcfg-") {}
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
