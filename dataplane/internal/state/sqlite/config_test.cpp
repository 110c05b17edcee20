/*
 * Checks that the data root is built from HOME.
 */
#include "dataplane/internal/state/sqlite/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quornell::sqlite {
namespace {

TEST(DefaultConfig, UnderTheHomeFolder) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/someone", 1);
  EXPECT_EQ(DefaultConfig().value(), "/tmp/someone/Library/Application Support/quornell/data");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace quornell::sqlite
