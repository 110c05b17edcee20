// The draft pipeline as the trigger engine reaches it: one run per generation, and optionally a streamed
// run whose reply text is handed over while it is generated.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "assistant/internal/draftgen/module.h"
#include "assistant/internal/draftgen/request.h"
#include "assistant/internal/history/namerepair.h"
#include "shared/base/context.h"

namespace quornell::trigger {

class DraftGen {
 public:
  virtual ~DraftGen() = default;
  // Never fails: every outcome is a verdict and a reason word.
  virtual draftgen::Result Run(const base::Context& ctx, draftgen::Request req) = 0;
};

// Offered by a generator that can stream; found by a type test. The request's OnStreamDelta receives the
// text as it is generated.
class StreamRunner {
 public:
  virtual ~StreamRunner() = default;
  virtual draftgen::Result RunStream(const base::Context& ctx, draftgen::Request req) = 0;
};

// Offered by a generator that remembers agent upgrades; found by a type test. The engine's reset calls it.
class UpgradeResetter {
 public:
  virtual ~UpgradeResetter() = default;
  virtual void ResetUpgrades() = 0;
};

// The draft module as the engine's generator, streamed runs included.
class ModuleDraftGen final : public DraftGen, public StreamRunner, public UpgradeResetter {
 public:
  explicit ModuleDraftGen(const draftgen::Module& module) : m_(module) {}
  draftgen::Result Run(const base::Context& ctx, draftgen::Request req) override { return m_.Run(ctx, std::move(req)); }
  draftgen::Result RunStream(const base::Context& ctx, draftgen::Request req) override {
    return m_.RunStream(ctx, std::move(req));
  }
  void ResetUpgrades() override { m_.ResetUpgrades(); }

 private:
  const draftgen::Module& m_;
};

// Offered by a history sink that repairs missing names itself; found by a type test. Runs until `ctx` ends.
class NameRepairHistorySink {
 public:
  virtual ~NameRepairHistorySink() = default;
  virtual void RunNameRepair(const base::Context& ctx, history::NameScopeFn scope, history::NameLookupFn lookup) = 0;
};

// The final state of a history record and its failure reason, from a run's verdict and reason.
struct HistoryOutcome {
  std::string state;
  std::string reason;
  bool operator==(const HistoryOutcome&) const = default;
};
HistoryOutcome history_outcome(std::string_view verdict, std::string_view reason);

// A new history id: 26 characters of the RFC 4648 base32 alphabet from the secure random source.
std::string new_history_id();

// The longest a captured conversation name may be, in characters.
inline constexpr size_t kMaxHistoryName = 512;

}  // namespace quornell::trigger
