// The trigger engine as start-up wires it to the group-chat engine: events and held triggers reach the
// group engine once it is in the cell, and a stop lets its running tasks end before the last cursor save.
#include "assistant/internal/service/group_forward.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "assistant/internal/service/wiring_test_util.h"
#include "assistant/internal/trigger/cursor.h"
#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::service {
namespace {

// A group engine whose triggers are held until StopTasks ends its tasks.
class StoppingGroup : public groupchat::Engine {
 public:
  void Start(const base::Context&) override {}
  void Close() override {}
  void StopTasks() override {
    std::lock_guard l(mu);
    ++stops;
    held.clear();
  }
  void PersistDrafts() override {}
  void HandleEvent(const dataplanectl::Event& ev) override {
    std::lock_guard l(mu);
    events.push_back(ev.event_seq);
  }
  std::vector<int64_t> HeldEvents() const override {
    std::lock_guard l(mu);
    return held;
  }
  base::Status RunNow(std::string_view, std::string_view, std::string_view) override { return base::ok(); }
  base::Result<groupchat::TestResult> TestGroup(const base::Context&, std::string_view, std::string_view,
                                                const config::GroupRule&) override {
    return groupchat::TestResult{};
  }
  base::Status RunPlanNow(std::string_view, std::string_view) override { return base::ok(); }
  base::Result<groupchat::TestResult> TestPlan(const base::Context&, std::string_view, bool,
                                               const config::PlanTarget&) override {
    return groupchat::TestResult{};
  }

  mutable std::mutex mu;
  int stops = 0;
  std::vector<int64_t> held{1};
  std::vector<int64_t> events;
};

TEST(GroupForward, TheStopEndsTheGroupTasksBeforeTheLastCursorSave) {
  testing::TempDir dir;
  const std::string path = dir.file("state/cursor.json");
  // The file as a poll leaves it while the group task of event 1 runs: held, to be handed over again.
  trigger::save_cursor(path, trigger::Cursor{"S1", 0, 1, {1}});
  StoppingGroup group;
  GroupCell cell{&group};
  trigger::EngineDeps d;
  forward_to_group(d, cell);
  d.CursorPath = path;
  trigger::ReplyEngine engine(std::move(d));
  const base::Context stopped = base::Context::background().child();
  stopped.cancel();
  engine.Run(stopped);
  EXPECT_EQ(group.stops, 1);
  const trigger::Cursor saved = trigger::load_cursor(path);
  EXPECT_EQ(saved.GroupHeld, std::vector<int64_t>{})
      << "the save after the stop lists no trigger of the ended task";
  EXPECT_EQ(saved.HandedSeq, 1);
}

TEST(GroupForward, EventsAndHeldTriggersGoThroughTheCell) {
  StoppingGroup group;
  GroupCell cell{nullptr};
  trigger::EngineDeps d;
  forward_to_group(d, cell);
  dataplanectl::Event ev;
  ev.event_seq = 7;
  // Before the group engine is built: dropped, nothing held, nothing to stop.
  d.OnGroupEvent(ev);
  EXPECT_TRUE(d.GroupHeld().empty());
  d.GroupStop();
  cell.store(&group);
  d.OnGroupEvent(ev);
  EXPECT_EQ(group.events, std::vector<int64_t>{7});
  EXPECT_EQ(d.GroupHeld(), std::vector<int64_t>{1});
  d.GroupStop();
  EXPECT_EQ(group.stops, 1);
}

}  // namespace
}  // namespace quornell::service
