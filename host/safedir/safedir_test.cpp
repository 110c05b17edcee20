/*
 * Exercises the folder walk, the read checks and the compare-before-replace rule on real files in
 * a temporary folder. Results are reduced to short words, so cases can be table rows of an input
 * and the word expected. The ownership rules need folders of several owners, so that test builds
 * them as root and runs its checks in a forked child with an ordinary user id, which reports back
 * over a pipe.
 */
#include "host/safedir/safedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "shared/testsupport/temp_dir.h"

namespace quornell::safedir {
namespace {

// "ok", "none", "unsafe", "changed" or "io".
template <class R>
std::string outcome(const R& r) {
  // On a read() result this says "ok" for an absent file as well, since the outer result holds;
  // read_outcome() tells the two apart.
  if (r) return "ok";
  if (base::is(r.error(), kErrUnsafe)) return "unsafe";
  if (base::is(r.error(), kErrChanged)) return "changed";
  if (base::is(r.error(), kErrIo)) return "io";
  return "other: " + r.error().message();
}

std::string read_outcome(const SafeLocalDirectory& d, const char* name, std::set<uint16_t> modes = {0600}) {
  auto r = d.read(name, modes);
  if (r && !*r) return "none";
  return outcome(r);
}

// Unlinks an old file first, so the path gets a new file, not new bytes in the old one; the
// replace test depends on this.
void put(const std::string& path, const std::string& data, mode_t mode = 0600) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (std::string(e->d_name).starts_with(".setup-")) out.push_back(e->d_name);
  }
  if (d) ::closedir(d);
  return out;
}

class SafeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ASSERT_EQ(::mkdir(tmp_.file("run").c_str(), 0700), 0);
  }
  testsupport::TempDir tmp_;
};

TEST_F(SafeDirTest, OpeningWalksThePathWithoutLinks) {
  ASSERT_EQ(::symlink(tmp_.file("run").c_str(), tmp_.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp_.file("open").c_str(), 0755), 0);
  struct Case {
    std::string path;
    bool create;
    std::string want;
  } cases[] = {
      {tmp_.file("run"), false, "ok"},                     // through /tmp, root-owned and sticky
      {tmp_.file("link"), false, "unsafe"},                // a link, even to a good folder
      {tmp_.file("link") + "/x", true, "unsafe"},          // a link on the way
      {tmp_.file("open"), false, "unsafe"},                // last folder 0755
      {tmp_.file("missing"), false, "unsafe"},             // missing without create
      {tmp_.file("made/deeper"), true, "ok"},              // made, each 0700
  };
  // The last row must run with create, since the mode checks below look at the folders it makes.
  // The row through the link makes nothing: the link fails to open, but not with ENOENT.
  for (const auto& c : cases) EXPECT_EQ(outcome(SafeLocalDirectory::open(c.path, c.create)), c.want) << c.path;
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.file("made/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(tmp_.file("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SafeDirTest, ReadAcceptsOnlySmallPrivateRegularFiles) {
  std::string run = tmp_.file("run");
  put(run + "/good", "{\"a\":1}");
  put(run + "/wide", "x", 0644);
  put(run + "/linked", "x");
  // Gives both names a link count of 2, so "linked" is refused though its mode and owner are
  // right.
  ASSERT_EQ(::link((run + "/linked").c_str(), (run + "/linked2").c_str()), 0);
  ASSERT_EQ(::symlink((run + "/good").c_str(), (run + "/sym").c_str()), 0);
  // Opened non-blocking it yields a descriptor even without a writer, and the regular-file check
  // then refuses it.
  ASSERT_EQ(::mkfifo((run + "/fifo").c_str(), 0600), 0);
  // 65,536 bytes sit exactly on the limit; one more is refused by the size check before reading.
  put(run + "/max", std::string(kMaxFileBytes, 'x'));
  put(run + "/big", std::string(kMaxFileBytes + 1, 'x'));
  auto dir = SafeLocalDirectory::open(run, false);
  ASSERT_TRUE(dir) << dir.error().message();
  struct Case {
    const char* name;
    std::set<uint16_t> modes;
    std::string want;
  } cases[] = {
      {"good", {0600}, "ok"},     {"absent", {0600}, "none"},  {"wide", {0600}, "unsafe"},
      {"wide", {0600, 0644}, "ok"}, {"linked", {0600}, "unsafe"}, {"sym", {0600}, "unsafe"},
      {"fifo", {0600}, "unsafe"}, {"max", {0600}, "ok"},        {"big", {0600}, "unsafe"},
      {"../run", {0600}, "unsafe"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(*dir, c.name, c.modes), c.want) << c.name;
  auto good = dir->read("good");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->data, "{\"a\":1}");
  EXPECT_EQ((*good)->mode, S_IFREG | 0600);
  EXPECT_EQ((*good)->uid, ::geteuid());
}

TEST_F(SafeDirTest, WriteReplacesOnlyTheFileReadBefore) {
  std::string run = tmp_.file("run");
  auto dir = SafeLocalDirectory::open(run, false);
  ASSERT_TRUE(dir);
  EXPECT_EQ(outcome(dir->write("state.json", "v1", std::nullopt)), "ok");
  EXPECT_EQ(outcome(dir->write("state.json", "v1b", std::nullopt)), "changed");  // it exists now
  auto v1 = dir->read("state.json");
  ASSERT_TRUE(v1 && *v1);
  EXPECT_EQ((*v1)->data, "v1");
  EXPECT_EQ(outcome(dir->write("state.json", "v2", *v1)), "ok");
  EXPECT_EQ(outcome(dir->write("state.json", "v3", *v1)), "changed");  // stale
  auto v2 = dir->read("state.json");
  ASSERT_TRUE(v2 && *v2);
  EXPECT_EQ((*v2)->data, "v2");
  // The bytes match *v2, so the refusal has to come from the identity fields.
  put(run + "/state.json", "v2");  // same bytes, another inode
  EXPECT_EQ(outcome(dir->write("state.json", "v4", *v2)), "changed");
  EXPECT_EQ(outcome(dir->write("../x", "v", std::nullopt)), "unsafe");
  EXPECT_TRUE(leftovers(run).empty());
}

// Runs `checks` as an unprivileged user in a child process; each check answers its outcome, which the
// child writes to a pipe as "name=outcome" lines.
std::vector<std::string> run_as_nobody(const std::vector<std::pair<std::string, std::function<std::string()>>>& checks) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Group first: once the user id is given up, the process may no longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    for (const auto& [name, check] : checks) {
      std::string line = name + "=" + check() + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) _exit(3);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  // Ends only when the write end is closed in both processes, which is why the parent closes its
  // own. Reading comes before waitpid(), as a child facing a full pipe would not exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(all.substr(start, nl - start));
  }
  return lines;
}

TEST_F(SafeDirTest, OwnerRulesForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up folders of several owners";
  std::string base = tmp_.path();
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);  // root-owned, writable by root only: passable
  auto mk = [&](const std::string& name, mode_t mode, uid_t owner) {
    std::string p = base + "/" + name;
    ASSERT_EQ(::mkdir(p.c_str(), mode), 0) << p;
    // mkdir() is subject to the umask, which would commonly strip the group write bit of 0775 and
    // spoil that case.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  // Each doubtful parent holds a proper "mine", so a refusal can only come from the parent.
  // "rootlast" would pass as a step on the way and fails only as the last folder.
  mk("mine", 0700, 65534);
  mk("rootlast", 0755, 0);
  mk("shared", 01777, 0);
  mk("shared/mine", 0700, 65534);
  mk("groupw", 0775, 0);
  mk("groupw/mine", 0700, 65534);
  mk("other", 0755, 65533);
  mk("other/mine", 0700, 65534);
  put(base + "/mine/ok", "x");
  ASSERT_EQ(::chown((base + "/mine/ok").c_str(), 65534, 65534), 0);
  // Stays root's but is readable to the child, so the open succeeds and the owner check is what
  // refuses it.
  put(base + "/mine/rootfile", "x", 0644);
  // Returns a check to be run later in the child, where geteuid() is the unprivileged id; p is
  // copied because the inner lambda outlives this call.
  auto open = [&](std::string p) { return [p] { return outcome(SafeLocalDirectory::open(p, false)); }; };
  auto lines = run_as_nobody({
      {"mine", open(base + "/mine")},
      {"rootlast", open(base + "/rootlast")},
      {"sticky", open(base + "/shared/mine")},
      {"groupw", open(base + "/groupw/mine")},
      {"other", open(base + "/other/mine")},
      {"ownfile", [&] {
         auto d = SafeLocalDirectory::open(base + "/mine", false);
         return d ? read_outcome(*d, "ok") : outcome(d);
       }},
      {"rootfile", [&] {
         auto d = SafeLocalDirectory::open(base + "/mine", false);
         return d ? read_outcome(*d, "rootfile", {0644}) : outcome(d);
       }},
  });
  // The lines keep the order of the checks; a child that stopped early would leave some out and
  // fail the comparison.
  EXPECT_EQ(lines, (std::vector<std::string>{"mine=ok", "rootlast=unsafe", "sticky=ok", "groupw=unsafe",
                                             "other=unsafe", "ownfile=ok", "rootfile=unsafe"}));
}

}  // namespace
}  // namespace quornell::safedir
