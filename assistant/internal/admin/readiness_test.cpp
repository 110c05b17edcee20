// The readiness report over in-process sources.
#include "assistant/internal/admin/readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "assistant/internal/config/store.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::admin {
namespace {

using base::Json;

// Copies the codes out in report order, so comparing the whole vector checks their order as well
// as their presence.
std::vector<std::string> Reasons(const Json& r) { return r["reasonCodes"].get<std::vector<std::string>>(); }

// Each test gets its own directory, store and source. src_ only borrows the store, and since
// members are destroyed in reverse order, src_ goes first, then the store, then the directory that
// holds its file.
class ReadinessTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. Until it has run, src_.Cfg is null.
  void Open(std::string_view text) {
    const std::string path = dir_.path() + "/config.json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    // The file is complete and closed by now, so the store reads the whole text.
    auto opened = config::Store::Open(path);
    ASSERT_TRUE(opened.status.has_value()) << opened.status.error().message();
    store_ = std::move(opened.store);
    store_->RequireAccount();  // as the service runs it: no account, no provider in the runtime view
    src_.Cfg = store_.get();
  }
  Json Get() { return ReadinessSource::Get(&src_, base::Context::background(), "ID"); }

  testsupport::TempDir dir_{"qadmin-"};
  std::unique_ptr<config::Store> store_;
  ReadinessSource src_;
};

// Compares the full text, so the order of the keys and the starting value of each part are fixed
// here, including the null coverage and data and the empty ages.
TEST(ReadinessNoSource, StartingValuesAndCheckFailed) {
  const Json r = ReadinessSource::Get(nullptr, base::Context::background(), "X");
  EXPECT_EQ(base::write_canonical(r),
            R"({"generationCoverage":null,"instanceId":"X","configState":"unknown","provider":"unknown",)"
            R"("eventStream":"unknown","mcp":"unknown","agent":{"available":false,"reason":"not_checked",)"
            R"("version":""},"imeOnline":false,"screenOnline":false,"screenPermission":"unknown","data":null,)"
            R"("reasonCodes":["check_failed"],"ages":{}})");
}

TEST_F(ReadinessTest, ScopeDisabledFirstAndLoggedOutProviderMissing) {
  Open(R"({"defaults":{"directTier":"off"},"providers":[{"id":"p","kind":"openai-compatible",)"
       R"("baseURL":"http://h","model":"m","apiKey":"k"}],"generation":{"providerId":"p"}})");
  const Json r = Get();
  EXPECT_EQ(r["configState"], "usable");
  // Logged out: the runtime view has no provider id.
  EXPECT_EQ(r["provider"], "missing");
  // Connections is unset, so its part keeps its starting values: offline, offline and unknown,
  // which give the last three codes.
  EXPECT_EQ(Reasons(r), (std::vector<std::string>{"scope_disabled", "provider_missing", "ime_offline",
                                                   "screen_offline", "screen_unknown"}));
}

TEST_F(ReadinessTest, ChangeBetweenReadingsAnswersStateChangedAlone) {
  Open("{}");
  int calls = 0;
  // The revision goes up on each call, 1 and then 2, so two readings inside one Get cannot match.
  src_.Connections = [&calls] { return ConnectionsReading{true, true, "granted", uint64_t(++calls)}; };
  const Json r = Get();
  EXPECT_EQ(Reasons(r), std::vector<std::string>{"state_changed"});
  // A report that saw a change falls back to starting values: the store is open, yet the state is
  // unknown and no age or revision is given.
  EXPECT_EQ(r["configState"], "unknown");
  EXPECT_EQ(r["ages"], Json::object());
  EXPECT_FALSE(r.contains("configRevision"));

  // A commit between the two snapshots.
  src_.Connections = nullptr;
  // The update edits no field, but the commit alone must count as a change. Connections was
  // cleared first so that its revision cannot be the cause.
  src_.Events = [this] {
    (void)store_->Update([](config::Config&) { return base::ok(); });
    return EventsReading{};
  };
  EXPECT_EQ(Reasons(Get()), std::vector<std::string>{"state_changed"});
}

TEST_F(ReadinessTest, CoverageOfTheEventStoreAndDataDeadline) {
  Open("{}");
  const base::Time seen = base::Time::from_unix(1000);
  // A fixed clock, 1500 ms after the observation, makes the age exact: 1001.5 s less 1000 s is the
  // 1500 expected below.
  src_.Now = [seen] { return seen.add(std::chrono::milliseconds(1500)); };
  src_.Events = [seen] { return EventsReading{"ready", "s1", seen}; };
  src_.Coverage = [](const base::Context&) -> base::Result<dataplanectl::GenerationCoverage> {
    dataplanectl::GenerationCoverage g;
    g.state = "partial";
    // The same store id that Events reports, so the coverage belongs to the event store in use.
    g.store_id = "s1";
    return g;
  };
  src_.Data = [](const base::Context& ctx) -> base::Result<std::optional<dataplanectl::Readiness>> {
    // A silent data service: the request ends with the deadline.
    ctx.wait_for(std::chrono::hours(1));
    return base::fail(ctx.cause());
  };
  // The 50 ms timeout is what ends the one-hour wait in Data; its cause comes back as the error,
  // which the report turns into check_failed.
  const Json r = ReadinessSource::Get(&src_, base::Context::background().with_timeout(std::chrono::milliseconds(50)), "I");
  const auto reasons = Reasons(r);
  EXPECT_EQ(r["eventStream"], "ready");
  EXPECT_EQ(r["ages"]["eventStream"], 1500);
  EXPECT_TRUE(r["generationCoverage"].is_object());
  // Searched for rather than compared as a list, because the unset parts add codes of their own.
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "check_failed"), reasons.end());
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "source_partition_isolated"), reasons.end());
}

}  // namespace
}  // namespace quornell::admin
