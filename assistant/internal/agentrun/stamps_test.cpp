/*
 * Tests that stamps follow links and that a small change to an executable counts as drift. SetUp()
 * stamps three untouched files; the drift tests then change one of them and compare against that
 * first set.
 */
#include "assistant/internal/agentrun/stamps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "assistant/internal/agentrun/errors.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentrun {
namespace {

namespace fs = std::filesystem;

class StampsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Each file contains its own name, so "mcp-a" and "mcp-b" have equal sizes.
    for (const char* name : {"node", "dsh.js", "mcp-a", "mcp-b"}) write(dir.file(name), name);
    fs::create_symlink(dir.file("mcp-a"), dir.file("mcp"));
    opts.node_path = dir.file("node");
    opts.dsh_path = dir.file("dsh.js");
    opts.mcp_path = dir.file("mcp");  // a link
    auto s = observeResources(opts);
    ASSERT_TRUE(s) << s.error().message();
    stamps = *s;
  }
  static void write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

  testsupport::TempDir dir{"agentrun-stamps-"};
  Options opts;
  resourceStamps stamps;
};

TEST_F(StampsTest, StampsResolvedPathsUnderTheConfiguredKeys) {
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps.at(opts.mcp_path).path, dir.file("mcp-a"));
  EXPECT_EQ(stamps.at(opts.node_path).path, dir.file("node"));
  EXPECT_TRUE(sameResources(opts, stamps));
}

// Size, times and mode are made equal to those of the old file, which leaves the inode as the
// difference. The new file is written while the old one still exists, so the two cannot share an
// inode.
TEST_F(StampsTest, ReplacedNodeWithTheSameSizeAndTimeDrifts) {
  struct stat before {};
  ASSERT_EQ(::stat(opts.node_path.c_str(), &before), 0);
  write(dir.file("node.new"), "node");
  // utimensat takes the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("node.new").c_str(), times, 0), 0);
  ::chmod(dir.file("node.new").c_str(), before.st_mode & 07777);
  fs::rename(dir.file("node.new"), opts.node_path);  // new inode
  EXPECT_FALSE(sameResources(opts, stamps));
}

TEST_F(StampsTest, TouchedEntryFileDrifts) {
  struct stat before {};
  ASSERT_EQ(::stat(opts.dsh_path.c_str(), &before), 0);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // The remainder keeps the field in its valid range: 999999999 becomes 0, which still differs
  // because the seconds stay the same.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;  // one nanosecond is enough
  ASSERT_EQ(::utimensat(AT_FDCWD, opts.dsh_path.c_str(), times, 0), 0);
  EXPECT_FALSE(sameResources(opts, stamps));
}

// The configured path and both target files stay as they were; only the resolved path moves from
// "mcp-a" to "mcp-b".
TEST_F(StampsTest, RepointedLinkDrifts) {
  fs::remove(dir.file("mcp"));
  fs::create_symlink(dir.file("mcp-b"), dir.file("mcp"));
  EXPECT_FALSE(sameResources(opts, stamps));
}

// The folder resolves but is not a regular file, while the absent path already fails in realpath.
// Both give ErrIsolation, and sameResources() answers false.
TEST_F(StampsTest, FolderOrMissingFileIsIsolation) {
  fs::create_directory(dir.file("folder"));
  Options folder = opts;
  folder.dsh_path = dir.file("folder");
  Options missing = opts;
  missing.node_path = dir.file("absent");
  for (const Options& o : {folder, missing}) {
    auto s = observeResources(o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::is(s.error(), ErrIsolation)) << s.error().message();
    EXPECT_FALSE(sameResources(o, stamps));
  }
}

}  // namespace
}  // namespace quornell::agentrun
