// Doubles and helpers of the wiring tests (tests only).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/trigger/engine.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::service::testing {

// Only fixes the name prefix, so a test can declare its directory without arguments.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("qsvc-") {}
};

// A store over `json` written to a 0600 file (or `mode`); a missing `json` gives the built-in record.
inline std::unique_ptr<config::Store> store_with(const TempDir& dir, const std::string& json, mode_t mode = 0600) {
  const std::string path = dir.file("config.json");
  if (!json.empty()) {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the mode changes and before Open reads it.
    std::ofstream(path) << json;
    ::chmod(path.c_str(), mode);
  }
  return config::Store::Open(path).store;
}

// Records what the wiring tells the engine.
class RecordingEngine : public trigger::Engine {
 public:
  // Guards `calls` inside note(). A test that reads `calls` while other threads still use the
  // engine must hold it too; the plain answer fields have no lock and are to be set beforehand.
  std::mutex mu;
  std::vector<std::string> calls;
  trigger::EventStatus status;
  std::string input_store;
  bool manual_answer = false;

  // One text per call, in order of arrival: Seen("c1", "new") becomes "Seen c1 new". Methods that
  // do not call this leave no trace.
  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  void Run(const base::Context&) override {}
  void Close() override {}
  base::Status InitProgress(const std::string&, std::string_view) override { return base::ok(); }
  void RunHistoryNames(const base::Context&) override {}
  void ConfigChanged() override { note("ConfigChanged"); }
  void Ensure(std::string_view id) override { note("Ensure " + std::string(id)); }
  void Seen(std::string_view id, std::string_view kind) override { note("Seen " + std::string(id) + " " + std::string(kind)); }
  bool Manual(std::string_view id) override {
    note("Manual " + std::string(id));
    return manual_answer;
  }
  void CoverageChanged() override { note("CoverageChanged"); }
  void RevokePublished(bool all, const std::vector<std::string>& ids) override {
    // Keeps the number of ids, not the ids: (false, {"a", "b"}) is noted as "RevokePublished some
    // 2".
    note("RevokePublished " + std::string(all ? "all" : "some") + " " + std::to_string(ids.size()));
  }
  void RecoveryRevocationFailed() override { note("RecoveryRevocationFailed"); }
  trigger::EventStatus GetEventStatus() override { return status; }
  trigger::GenerationStatus GetGenerationStatus(std::string_view) override { return {}; }
  trigger::GenerationOutcome GetGenerationOutcome(std::string_view) override { return {}; }
  std::string GenerationFailure(std::string_view) override { return ""; }
  bool HasActiveGeneration() override { return false; }
  bool Ready() override { return true; }
  bool StateUnavailable() override { return problem.has_value(); }
  std::optional<trigger::StateIssue> StateProblem() override { return problem; }
  // Feeds both StateUnavailable() and StateProblem(), so the two answers cannot disagree.
  std::optional<trigger::StateIssue> problem;
  std::string InputStoreID() override { return input_store; }
  std::mutex& PublishLock() override { return publish; }
  // Separate from `mu`, so a caller may hold PublishLock() and still reach the noting methods
  // without locking one mutex twice.
  std::mutex publish;
};

// Submit stores the event before it answers, so events refused with `accept` false are listed too.
// There is no lock: submit from one thread at a time.
class RecordingSink : public trigger::HistorySink {
 public:
  bool accept = true;
  std::vector<history::Event> events;
  void MarkIncomplete() override {}
  bool Submit(const history::Event& e) override {
    events.push_back(e);
    return accept;
  }
};

}  // namespace quornell::service::testing
