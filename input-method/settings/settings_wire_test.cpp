/*
 * Exercises the wire layer against real sockets in a temporary private folder, with client and
 * server in one thread. That works because the kernel holds connections in the listener's backlog
 * and bytes in the socket buffer until the test accepts or reads them. The tests cover path
 * length, refused socket files, line framing, the byte limit and the default deadline.
 */
#include "input-method/settings/settings_wire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

#include "input-method/settings/settings_failure.h"
#include "shared/base/clock.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::settings {
namespace {

using base::Json;

std::optional<SettingsFailure> wireFailure(const base::Error& e) { return settingsFailure(e); }

// A listening socket bound at `path` with `mode`; it never accepts by itself.
base::UniqueFd listenAt(const std::string& path, mode_t mode = 0600, int backlog = 8) {
  ::unlink(path.c_str());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto addr = SettingsWire::address(path);
  EXPECT_TRUE(addr);
  // bind refuses a name that exists, hence the unlink first; it applies the umask to the file's
  // mode, hence the chmod after.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->address), addr->length), 0) << path;
  ::chmod(path.c_str(), mode);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// Connections to `path` that are never accepted, until the listener's backlog is full.
std::vector<base::UniqueFd> fillBacklog(const std::string& path) {
  std::vector<base::UniqueFd> waiting;
  auto addr = SettingsWire::address(path);
  for (int i = 0; i < 256; ++i) {
    // Non-blocking, so that a full backlog answers EAGAIN instead of making the test wait.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->address), addr->length) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      return waiting;
    }
    waiting.push_back(std::move(fd));
  }
  ADD_FAILURE() << "the backlog of " << path << " never filled";
  return waiting;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  }
  // A connected pair: the client through SettingsWire::connect, the server end accepted.
  void pair() {
    listener = listenAt(run + "/good.sock");
    auto c = SettingsWire::connect(run + "/good.sock");
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
    server = base::UniqueFd(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server);
  }
  void write(const std::string& bytes) {
    // Nobody reads during the write, so the bytes must fit in the socket buffer.
    ASSERT_EQ(::write(server.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  static int64_t now() { return base::system_clock().raw_mono_ms(); }

  testsupport::TempDir dir{"wire-"};
  std::string run;
  base::UniqueFd listener, client, server;
};

TEST_F(WireTest, AddressTakesAtMost104PathBytes) {
  // The slash counts: 1 + 103 is 104 and accepted, 1 + 104 is 105 and refused.
  EXPECT_TRUE(SettingsWire::address("/" + std::string(103, 'a')));
  auto longer = SettingsWire::address("/" + std::string(104, 'a'));
  ASSERT_FALSE(longer);
  EXPECT_EQ(wireFailure(longer.error()), SettingsFailure::unsafePath);

  // A socket of exactly 104 path bytes is bound and reached.
  std::string path = run + "/";
  // Pads the name up to 104 bytes; the folder path with its slash must be shorter than that.
  path += std::string(SettingsWire::pathLimit - path.size(), 's');
  ASSERT_EQ(path.size(), 104u);
  auto fd = listenAt(path);
  auto c = SettingsWire::connect(path);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  // No entry has this name, so the lookup refuses it before address() sees its 105 bytes.
  EXPECT_EQ(wireFailure(SettingsWire::connect(path + "x").error()), SettingsFailure::unsafePath);
}

TEST_F(WireTest, ConnectReachesOnlyThePrivateSocketOfTheUser) {
  auto open644 = listenAt(run + "/open.sock", 0644);
  auto good = listenAt(run + "/good.sock");
  std::ofstream(run + "/plain") << "x";
  ASSERT_EQ(::symlink((run + "/good.sock").c_str(), (run + "/link.sock").c_str()), 0);
  auto stale = listenAt(run + "/stale.sock");
  // Closing a listener leaves its file behind: the entry still passes the checks, but connecting
  // to it is refused.
  stale.reset();
  auto full = listenAt(run + "/full.sock", 0600, 0);
  auto waiting = fillBacklog(run + "/full.sock");
  struct Case {
    const char* name;
    SettingsFailure failure;
  } cases[] = {{"open.sock", SettingsFailure::unsafePath},
               {"plain", SettingsFailure::unsafePath},
               {"link.sock", SettingsFailure::unsafePath},
               {"missing.sock", SettingsFailure::unsafePath},
               // Refused at once: a connect that waited for its time-out would take a minute here.
               {"stale.sock", SettingsFailure::notReady},
               // A server whose backlog is full is there but cannot take the connection now.
               {"full.sock", SettingsFailure::notReady}};
  for (const auto& c : cases) {
    auto r = SettingsWire::connect(run + "/" + c.name, 60'000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(wireFailure(r.error()), c.failure) << c.name;
  }
  EXPECT_TRUE(SettingsWire::connect(run + "/good.sock"));

  // A folder others may enter is refused as well.
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  auto r = SettingsWire::connect(run + "/good.sock");
  ASSERT_FALSE(r);
  EXPECT_EQ(wireFailure(r.error()), SettingsFailure::unsafePath);
}

TEST_F(WireTest, ReadTakesOneLineAtATimeUpToTheLimit) {
  pair();
  // Both lines arrive together, so a read that took more than its own line would lose the second
  // object.
  write("{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(SettingsWire::read(client.get()), (Json{{"a", 1}}));
  EXPECT_EQ(SettingsWire::read(client.get(), now() + 60'000), (Json{{"b", 2}}));

  // {"k":"xxx..."} of exactly 65536 bytes, then one byte more.
  const std::string exact = "{\"k\":\"" + std::string(SettingsWire::limit - 8, 'x') + "\"}";
  // The text around the letters takes 6 bytes before and 2 after, so 65528 letters make 65536
  // bytes.
  ASSERT_EQ(exact.size(), SettingsWire::limit);
  write(exact + "\n");
  auto big = SettingsWire::read(client.get(), now() + 60'000);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["k"].get<std::string>().size(), SettingsWire::limit - 8);
  write("{\"k\":\"" + std::string(SettingsWire::limit - 7, 'x') + "\"}\n");
  EXPECT_FALSE(SettingsWire::read(client.get(), now() + 60'000));
}

TEST_F(WireTest, ReadRefusesWhatIsNoObjectLine) {
  // An empty line, an array and cut-off JSON each have their newline; the fourth is a whole object
  // that lacks it.
  for (const std::string bytes : {"\n", "[1,2]\n", "{\"a\":\n", "{\"a\":1}"}) {
    pair();
    write(bytes);
    server.reset();  // the last case: the peer closes before the newline
    EXPECT_FALSE(SettingsWire::read(client.get(), now() + 60'000)) << bytes;
  }
}

TEST_F(WireTest, SendWritesOneLineAndNothingOverTheLimit) {
  pair();
  ASSERT_TRUE(SettingsWire::send(Json{{"t", "hello"}, {"id", 1}}, client.get()));
  EXPECT_EQ(SettingsWire::read(server.get(), now() + 60'000), (Json{{"t", "hello"}, {"id", 1}}));
  // {"k":"..."} of 65537 bytes.
  EXPECT_FALSE(SettingsWire::send(Json{{"k", std::string(SettingsWire::limit - 7, 'x')}}, client.get()));
  // If any byte of the refused message had been written, it would come before this line, and the
  // read below would not return this object.
  ASSERT_TRUE(SettingsWire::send(Json{{"after", true}}, client.get()));
  EXPECT_EQ(SettingsWire::read(server.get(), now() + 60'000), (Json{{"after", true}}));
  server.reset();
  client.reset();
}

TEST_F(WireTest, ReadWithoutDeadlineGivesUpOnASilentPeerAfterTwoSeconds) {
  pair();
  const int64_t start = now();
  // The server end stays open, so the silence must be ended by the time limit and not by the end
  // of the stream.
  EXPECT_FALSE(SettingsWire::read(client.get()));
  // One millisecond of slack, as the clock is read in whole milliseconds; there is no upper bound,
  // so a slow machine does not fail.
  EXPECT_GE(now() - start, 1999);
}

}  // namespace
}  // namespace quornell::im::settings
