/*
 * Runs the settings socket against real connections on a socket file in a temporary folder and
 * checks its framing, its limits and its handling of files. The socket tests build a Fixture,
 * start its socket and talk to it through Client, which sends a hello before any request the
 * server should answer. A closed connection shows as an empty result from Client::next. The file
 * cases compare the path before and after start or stop. The last test calls the integer and UUID
 * checks directly, without a socket.
 */
#include "input-method/settings/settings_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::settings {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr const char* kClientInstance = "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* kServerInstance = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// One client connection; every wait is bounded by a generous deadline, never a pause.
class Client {
 public:
  // A failed connect leaves fd_ invalid and is not reported here. The reader's own limit of
  // 1,048,576 bytes lies well above the server's 65,536, so a long answer is not cut off on this
  // side.
  explicit Client(const std::string& path) {
    auto fd = base::unix_connect(path, base::Context::detached(30s));
    if (fd) fd_ = std::move(*fd);
    reader_.emplace(fd_.get(), 1 << 20);
  }
  bool connected() const { return fd_.valid(); }
  void sendLine(const std::string& line) { (void)base::write_line(fd_.get(), line, base::Context::detached(30s)); }
  void send(const Json& message) { sendLine(base::write_canonical(message)); }
  // The next answer; none when the server closed the connection.
  std::optional<Json> next() {
    auto ctx = base::Context::detached(30s);
    auto line = reader_->read_line(ctx);
    // A timeout and a close both give no line. Checking the context tells them apart, so in a
    // passing test an empty result means that the connection ended.
    EXPECT_FALSE(ctx.done()) << "no answer and no close within 30 s";
    if (!line) return std::nullopt;
    auto json = base::parse_strict(*line);
    EXPECT_TRUE(json) << *line;
    return json ? std::optional<Json>(*json) : std::nullopt;
  }
  Json exchange(const Json& message) {
    send(message);
    auto answer = next();
    EXPECT_TRUE(answer) << message.dump();
    return answer.value_or(Json::object());
  }
  std::optional<Json> hello(const Json& caps) {
    send(Json{{"t", "hello"}, {"id", 1}, {"instanceId", kClientInstance}, {"caps", caps}});
    return next();
  }

 private:
  base::UniqueFd fd_;
  std::optional<base::LineReader> reader_;
};

Json allCaps() {
  // Not in alphabetical order, so the sorted list in the first test's ack can only come from
  // sorting on the server.
  return Json::array({"ime.shortcut-settings", "ime.runtime", "ime.settings", "ime.maintenance", "ime.candidate-controls"});
}

Json runtimeGet(int64_t id = 2) {
  return Json{{"t", "ime.runtime.get"}, {"id", id}, {"instanceId", kServerInstance}};
}

// Members are built in the order they are declared and destroyed in reverse. The socket keeps
// references to service and log, so it must stay last and go away while both still exist. The
// default lineWait of 60 s is longer than the client's 30 s deadline, so a close seen under the
// default is not due to silence.
struct Fixture {
  explicit Fixture(IMESettingsService::Environment env = steady(), std::chrono::milliseconds lineWait = 60s)
      : service(dir.file("rime"), dir.file("shared"), kServerInstance, std::move(env)),
        path(dir.file("run") + "/ime-settings.sock"),
        socket(path, service, log, lineWait) {}

  static IMESettingsService::Environment steady() {
    return {.observe = [](const std::optional<std::string>&) {
      return IMESettingsObservation{.engine = "ready", .sourceEnabled = "yes", .maintenanceBusy = true};
    }};
  }

  testsupport::TempDir dir{"ime-settings-"};
  support::RecordingLog log;
  IMESettingsService service;
  std::string path;
  IMESettingsSocket socket;
};

// A bound socket file whose listener has gone: what a crashed run leaves behind.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // The umask turns the 0777 that bind starts from into 0777 & ~0177 = 0600, the mode start()
  // accepts for a stale socket. The umask belongs to the whole process, so it is put back right
  // after the bind.
  mode_t old = ::umask(0177);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::umask(old);
  ::close(fd);
}

TEST(SettingsSocket, HelloGrantsOfferedCapsSortedAndRuntimeAnswersFromTheMainThread) {
  Fixture f;
  ASSERT_TRUE(f.socket.start());
  struct stat st {};
  ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Client all(f.path);
  auto ack = all.hello(allCaps());
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (Json{{"t", "hello_ack"},
                        {"re", 1},
                        {"ok", true},
                        {"caps", Json::array({"ime.candidate-controls", "ime.maintenance", "ime.runtime", "ime.settings",
                                              "ime.shortcut-settings"})},
                        {"instanceId", kServerInstance}}));
  // One connection carries any number of requests, one answer each, in order.
  for (int64_t id : {2, 3}) {
    EXPECT_EQ(all.exchange(runtimeGet(id)),
              (Json{{"t", "ime.runtime.get.result"},
                    {"re", id},
                    {"ok", true},
                    {"instanceId", kServerInstance},
                    {"runtime", {{"engine", "ready"}, {"sourceEnabled", "yes"}, {"maintenanceBusy", true}}}}));
  }

  Client some(f.path);
  // The service does not offer foo, so it is left out of the grant without failing the hello. The
  // refused settings request then leaves the connection open, and the runtime request after it is
  // still answered.
  ack = some.hello(Json::array({"ime.runtime", "foo"}));
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["caps"], Json::array({"ime.runtime"}));
  auto refused = some.exchange(Json{{"t", "ime.settings.get"}, {"id", 2}, {"instanceId", kServerInstance}});
  EXPECT_EQ(refused["error"], "unsupported_capability");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(some.exchange(runtimeGet(3))["ok"], true);
}

TEST(SettingsSocket, RequestEnvelopeIsCheckedBeforeAnything) {
  Fixture f;
  ASSERT_TRUE(f.socket.start());
  // One request and the answer it must get. re is 0 when the request's id is not a positive
  // integer, as there is no usable id to repeat.
  struct Case {
    const char* what;
    Json request;
    Json caps;
    Json t;
    Json re;
    const char* error;  // nullptr: answered ok
  };
  const Json full = allCaps();
  const Json runtimeOnly = Json::array({"ime.runtime"});
  // The two ime.settings.reset rows fix the order of the checks: without the settings capability
  // the answer is unsupported_capability, with it invalid_request, so the grant is looked at
  // before the type is rejected. The answer's type is the request's type with .result added, or
  // unknown.result when there is none. The id 1.0 is repeated as 1.
  const std::vector<Case> cases{
      {"another instance", {{"t", "ime.runtime.get"}, {"id", 7}, {"instanceId", kClientInstance}}, full,
       "ime.runtime.get.result", 7, "invalid_request"},
      {"no instance", {{"t", "ime.runtime.get"}, {"id", 7}}, full, "ime.runtime.get.result", 7, "invalid_request"},
      {"id 0", {{"t", "ime.runtime.get"}, {"id", 0}, {"instanceId", kServerInstance}}, full,
       "ime.runtime.get.result", 0, "invalid_request"},
      {"id a text", {{"t", "ime.runtime.get"}, {"id", "7"}, {"instanceId", kServerInstance}}, full,
       "ime.runtime.get.result", 0, "invalid_request"},
      {"id 1.0 counts as 1", {{"t", "ime.runtime.get"}, {"id", 1.0}, {"instanceId", kServerInstance}}, full,
       "ime.runtime.get.result", 1, nullptr},
      {"no type", {{"id", 4}, {"instanceId", kServerInstance}}, full, "unknown.result", 4, "invalid_request"},
      {"a key outside the type's list",
       {{"t", "ime.runtime.get"}, {"id", 4}, {"instanceId", kServerInstance}, {"field", "pageSize"}}, full,
       "ime.runtime.get.result", 4, "invalid_request"},
      {"unknown settings type, granted", {{"t", "ime.settings.reset"}, {"id", 5}, {"instanceId", kServerInstance}},
       full, "ime.settings.reset.result", 5, "invalid_request"},
      {"unknown settings type, not granted",
       {{"t", "ime.settings.reset"}, {"id", 5}, {"instanceId", kServerInstance}}, runtimeOnly,
       "ime.settings.reset.result", 5, "unsupported_capability"},
      {"runtime not granted", {{"t", "ime.runtime.get"}, {"id", 6}, {"instanceId", kServerInstance}},
       Json::array({"ime.settings"}), "ime.runtime.get.result", 6, "unsupported_capability"},
      {"an operation that is not remembered",
       {{"t", "ime.settings.operation"}, {"id", 8}, {"instanceId", kServerInstance}, {"operationId", "x"}}, full,
       "ime.settings.operation.result", 8, "operation_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The grant is settled by the hello and a second hello ends the connection, so each row needs
    // a connection of its own.
    Client client(f.path);
    ASSERT_TRUE(client.hello(c.caps));
    Json answer = client.exchange(c.request);
    EXPECT_EQ(answer["t"], c.t);
    EXPECT_EQ(answer["re"], c.re);
    EXPECT_EQ(answer["instanceId"], kServerInstance);
    EXPECT_EQ(answer["ok"], c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(answer["error"], c.error);
      EXPECT_FALSE(answer.contains("runtime"));
    } else {
      EXPECT_FALSE(answer.contains("error"));
    }
  }
}

TEST(SettingsSocket, MalformedLinesEndTheConnectionWithoutAnAnswer) {
  Fixture f;
  ASSERT_TRUE(f.socket.start());
  auto hello = [](Json id, Json instance, Json caps) {
    return base::write_canonical(Json{{"t", "hello"}, {"id", id}, {"instanceId", instance}, {"caps", caps}});
  };
  const std::string good = hello(1, kClientInstance, Json::array({"ime.runtime"}));
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // every line before the last is answered; the last closes
  };
  const std::vector<Case> cases{
      {"an empty line", {""}},
      {"a JSON array", {"[1,2]"}},
      {"malformed JSON", {"{\"t\":"}},
      {"a request before the hello", {base::write_canonical(runtimeGet())}},
      {"hello id 0", {hello(0, kClientInstance, Json::array())}},
      {"hello id true", {hello(true, kClientInstance, Json::array())}},
      {"hello id 1.5", {hello(1.5, kClientInstance, Json::array())}},
      {"hello instance not a UUID", {hello(1, "client-1", Json::array())}},
      {"hello caps not texts", {hello(1, kClientInstance, Json::array({"ime.runtime", 3}))}},
      {"hello caps missing", {base::write_canonical(Json{{"t", "hello"}, {"id", 1}, {"instanceId", kClientInstance}})}},
      {"a second hello", {good, good}},
      {"a malformed line after the hello", {good, "nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(f.path);
    // Written as i + 1 < size so that a row with a single line skips the loop and goes straight to
    // the closing line.
    for (size_t i = 0; i + 1 < c.lines.size(); ++i) {
      client.sendLine(c.lines[i]);
      ASSERT_TRUE(client.next());
    }
    client.sendLine(c.lines.back());
    EXPECT_EQ(client.next(), std::nullopt);
  }
  // A hello with id 1.0 is a good hello.
  Client client(f.path);
  client.sendLine(hello(1.0, kClientInstance, Json::array({"ime.runtime"})));
  auto ack = client.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["re"], 1);
}

TEST(SettingsSocket, LinesUpTo65536BytesAreRead) {
  Fixture f;
  ASSERT_TRUE(f.socket.start());
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(size);
    Client client(f.path);
    ASSERT_TRUE(client.hello(Json::array({"ime.runtime"})));
    std::string line = base::write_canonical(runtimeGet());
    // Spaces may follow a JSON value, so the padded request stays well formed and only its length
    // differs between the rounds. The text is exactly size bytes long: 65,536 are answered, 65,537
    // end the connection.
    line.append(size - line.size(), ' ');
    client.sendLine(line);
    auto answer = client.next();
    EXPECT_EQ(answer.has_value(), size == 65536);
  }
}

TEST(SettingsSocket, AtMostEightConnectionsAndAPeerSilentTooLongIsClosed) {
  Fixture f;
  ASSERT_TRUE(f.socket.start());
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < kSettingsMaxConnections; ++i) {
    // The clients stay in the vector because destroying one would close its connection and free a
    // place for the ninth.
    open.push_back(std::make_unique<Client>(f.path));
    ASSERT_TRUE(open.back()->hello(Json::array({"ime.runtime"})));  // answered, so it is being served
  }
  Client ninth(f.path);
  // The missing answer is what shows the limit. Connecting alone would prove nothing, since the
  // kernel can complete a connect before the server accepts it.
  ninth.send(Json{{"t", "hello"}, {"id", 1}, {"instanceId", kClientInstance}, {"caps", Json::array()}});
  EXPECT_EQ(ninth.next(), std::nullopt);

  // With a short wait for each line: a silent peer is closed by the server, not left open.
  Fixture quick({}, 100ms);
  ASSERT_TRUE(quick.socket.start());
  // Neither peer sends a request, so the empty environment is not needed for an observation. The
  // first runs out of its 100 ms before a hello and the second after one, which shows that the
  // wait also covers later lines.
  Client silent(quick.path);
  EXPECT_EQ(silent.next(), std::nullopt);
  Client afterHello(quick.path);
  ASSERT_TRUE(afterHello.hello(Json::array({"ime.runtime"})));
  EXPECT_EQ(afterHello.next(), std::nullopt);
}

// What a peer running as `uid` gets from the server at `path`: "closed" when the connection ended without
// a byte after its hello, else why not.
std::string peerOfAnotherUser(const std::string& path, uid_t uid) {
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // The groups are given up before the user id, because after setuid to an ordinary user the
  // process may no longer change them. The child reports through its exit code, which the switch
  // at the end turns into text.
  if (child == 0) {
    // Only calls that are safe after fork in a threaded process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) ::_exit(4);
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A finished literal, because building JSON would allocate memory, which is not safe in the
    // forked child of a threaded process. The hello is valid in itself, so its content gives no
    // reason to close.
    static const char hello[] =
        "{\"caps\":[\"ime.runtime\"],\"id\":1,\"instanceId\":\"0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\",\"t\":\"hello\"}\n";
    (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char byte = 0;
    // One byte is enough to tell the outcomes apart: 0 is an orderly close, 1 an answer, and -1 a
    // reset, the 30 s receive timeout or another error.
    const ssize_t n = ::read(fd, &byte, 1);
    // A close with the hello still unread reaches this side as a reset.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);
    ::_exit(n > 0 ? 5 : 6);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "child did not exit";
  switch (WEXITSTATUS(status)) {
    case 0: return "closed";
    case 3: return "could not switch user";
    case 4: return "could not connect";
    case 5: return "answered";
    default: return "no close within 30 s";
  }
}

TEST(SettingsSocket, PeerOfAnotherUserIsClosedWithoutAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  Fixture f;
  ASSERT_TRUE(f.socket.start());
  // Open the way to the socket for everybody, so that only the server's own check stands.
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0711), 0);
  // 0711 lets others pass through a folder without listing it, and 0666 lets them connect. Without
  // such access the kernel itself would refuse the connect, and the child would report "could not
  // connect".
  ASSERT_EQ(::chmod(f.dir.file("run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(f.path.c_str(), 0666), 0);
  EXPECT_EQ(peerOfAnotherUser(f.path, 65534), "closed");
  EXPECT_TRUE(f.log.lines().empty());  // closed silently

  Client own(f.path);  // the user's own peers are still served
  auto ack = own.hello(allCaps());
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], true);
}

TEST(SettingsSocket, StaleSocketIsReplacedAndForeignFilesAreLeftAlone) {
  {
    Fixture f;
    ASSERT_TRUE(base::ensure_private_dir(f.dir.file("run")));
    leaveStaleSocket(f.path);
    ASSERT_TRUE(f.socket.start());
    Client client(f.path);
    EXPECT_TRUE(client.hello(Json::array({"ime.runtime"})));
  }
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& dir)> make;
  };
  // The link row points at a leftover that would be replaced if it stood at the path itself, so
  // the refusal shows that the link is not followed. The 0644 row differs from the socket replaced
  // above by its mode alone.
  const std::vector<Case> cases{
      {"a regular file", [](const std::string& path, const std::string&) { std::ofstream(path) << "x"; }},
      {"a symbolic link to a stale socket",
       [](const std::string& path, const std::string& dir) {
         leaveStaleSocket(dir + "/elsewhere.sock");
         ASSERT_EQ(::symlink((dir + "/elsewhere.sock").c_str(), path.c_str()), 0);
       }},
      {"a socket of mode 0644",
       [](const std::string& path, const std::string&) {
         leaveStaleSocket(path);
         ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(base::ensure_private_dir(f.dir.file("run")));
    c.make(f.path, f.dir.file("run"));
    // Taken before start, so that the same inode and mode afterwards show the file was neither
    // replaced nor changed. lstat records the link itself in the link row.
    struct stat before {};
    ASSERT_EQ(::lstat(f.path.c_str(), &before), 0);
    EXPECT_FALSE(f.socket.start());
    EXPECT_EQ(f.log.matching("ime_settings unavailable").size(), 1u);
    struct stat after {};
    ASSERT_EQ(::lstat(f.path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
  }
}

TEST(SettingsSocket, RunFolderOfAnotherModeIsRefusedAndKeepsItsMode) {
  Fixture f;
  const std::string run = f.dir.file("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  // mkdir's mode is cut down by the umask, so chmod sets the exact mode.
  ASSERT_EQ(::chmod(run.c_str(), 0750), 0);
  EXPECT_FALSE(f.socket.start());
  EXPECT_EQ(f.log.matching("ime_settings unavailable").size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_NE(::access(f.path.c_str(), F_OK), 0);
}

TEST(SettingsSocket, SecondServerIsBusyAndTheFirstKeepsServing) {
  Fixture first;
  ASSERT_TRUE(first.socket.start());
  support::RecordingLog log;
  // This instance id differs from the first server's, so the ack at the end tells which of the two
  // answered.
  IMESettingsService other(first.dir.file("rime"), first.dir.file("shared"), "7a1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f",
                           Fixture::steady());
  IMESettingsSocket second(first.path, other, log);
  EXPECT_FALSE(second.start());
  EXPECT_EQ(log.matching("ime_settings unavailable").size(), 1u);
  second.stop();  // must not remove the first server's file
  Client client(first.path);
  auto ack = client.hello(Json::array({"ime.runtime"}));
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["instanceId"], kServerInstance);
}

TEST(SettingsSocket, StopEndsConnectionsEvenOneWaitingForTheMainThreadAndRemovesOnlyItsOwnFile) {
  // A main thread that never gets to the observation: only the end of the service releases the wait.
  std::mutex mu;
  // The environment captures mu, cv and waiting by reference and connection threads use them, so
  // they are declared before the fixture and outlive it.
  std::condition_variable cv;
  bool waiting = false;
  auto env = Fixture::steady();
  // Raises waiting, then blocks until the context wakes its descriptor. The function handed over
  // is never called, so no observation is made.
  env.onMain = [&](std::function<void()>, const base::Context& ctx) {
    {
      std::lock_guard lock(mu);
      waiting = true;
    }
    cv.notify_all();
    base::poll_fd(ctx, ctx.wake_fd(), POLLIN);
    return false;
  };
  Fixture f(std::move(env));
  ASSERT_TRUE(f.socket.start());
  Client idle(f.path);
  ASSERT_TRUE(idle.hello(Json::array({"ime.runtime"})));
  Client stuck(f.path);
  ASSERT_TRUE(stuck.hello(Json::array({"ime.runtime"})));
  stuck.send(runtimeGet());
  {
    // Without this wait stop() could run before the stuck request reached onMain, and the test
    // would not cover a connection blocked there.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting; });
  }
  f.socket.stop();
  EXPECT_EQ(idle.next(), std::nullopt);
  EXPECT_EQ(stuck.next(), std::nullopt);
  struct stat st {};
  EXPECT_NE(::lstat(f.path.c_str(), &st), 0);
  EXPECT_FALSE(f.socket.start());  // stop is final
  // After stop the service answers nothing but "not_ready".
  Json answer = f.service.request(runtimeGet(), {"ime.runtime"}, base::Context::background());
  EXPECT_EQ(answer["error"], "not_ready");

  // A file that replaced ours while we served is not ours to remove.
  Fixture g;
  ASSERT_TRUE(g.socket.start());
  ASSERT_EQ(::unlink(g.path.c_str()), 0);
  // The new file has the same name, so a removal by path alone would delete it. It must still be
  // there after stop.
  std::ofstream(g.path) << "someone else's";
  g.socket.stop();
  EXPECT_EQ(::lstat(g.path.c_str(), &st), 0);
}

TEST(SettingsInteger, IntegralNonBooleanNumbersBelowTwoToThe63) {
  EXPECT_EQ(settingsInteger(Json(5)), 5);
  EXPECT_EQ(settingsInteger(Json(1.0)), 1);
  EXPECT_EQ(settingsInteger(Json(-3)), -3);
  // 9223372036854775808 is 2^63, one more than the largest int64_t, so it is refused both as a
  // floating number and as an unsigned integer. A boolean is refused although it could be
  // converted to 1.
  for (const Json& bad : {Json(true), Json(1.5), Json("1"), Json(nullptr), Json(9223372036854775808.0),
                          Json(uint64_t{1} << 63), Json::array()})
    EXPECT_EQ(settingsInteger(bad), std::nullopt) << bad.dump();
  EXPECT_TRUE(isUUIDText(kClientInstance));
  EXPECT_TRUE(isUUIDText(kServerInstance));
  // One row has no dashes, one ends in g, which is no hex digit, and one has its last dash a place
  // too late. That last one still has the usual 36 characters, so length alone does not decide.
  for (std::string bad : {"", "6f1c2d3e4a5b4c6d8e9f0a1b2c3d4e5f", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5g",
                          "6f1c2d3e-4a5b-4c6d-8e9f0-a1b2c3d4e5f"})
    EXPECT_FALSE(isUUIDText(bad)) << bad;
}

}  // namespace
}  // namespace quornell::im::settings
