// The generation coverage gate.
//
// Turns the data service's generation coverage record into admission decisions and tokens: an admission
// token (CoverageToken) a generation takes when it starts and checks again before it publishes, a
// published token (PublishedToken) each shown draft carries, and reason codes ("" when admitted). When the
// data service speaks the conversation input protocol, admission is decided per conversation by the input
// gate instead and the token is the fixed input-protocol token.
//
// Thread safety: every member may be called from any thread. Check runs one refresh at a time: a caller
// that finds one under way waits for it to end and is then served, with every other caller that came
// meanwhile, by the one refresh that starts next, so each answer rests on a read begun after its call
// and a crowd of callers costs two reads, not one each. No lock is held while the data service is asked;
// every other member takes only the state lock and never waits for the data service. The hooks run on
// the refreshing thread with no gate lock held and no other refresh under way, PublishedChanged before
// Changed. While PublishedChanged runs for a store change no conversation obtains a published token.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/dataplanectl/coverage.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::dataplanectl {

using CoverageReader = std::function<base::Result<GenerationCoverage>(const base::Context&)>;

// The gate's collaborators, set once when it is built. Any of them may be empty.
struct CoverageGateHooks {
  // The conversation input gate, or none (then admission always follows the coverage record).
  std::shared_ptr<InputGate> Input;
  // Reads the record; the service wires Client::GenerationCoverage.
  CoverageReader Read;
  // The store id of the message-event stream while it is ready, else "".
  StoreIDFn StoreID;
  // The coverage snapshot changed.
  std::function<void()> Changed;
  // Published drafts must be revoked: all of them, or those of the newly blocked conversations.
  std::function<void(bool all, const std::vector<std::string>& newly_blocked)> PublishedChanged;
};

struct Admission {
  CoverageToken token;
  std::string reason;  // "" when admitted
};

class CoverageGate {
 public:
  // `clock` dates the refreshes (monotonic readings) and ticks the watch; it must outlive the gate.
  explicit CoverageGate(CoverageGateHooks hooks, base::Clock& clock = base::system_clock());

  // Admission of conversation `id` now (an empty id only refreshes). `expected`: the token the caller
  // holds (zero for none); an admitted conversation whose current token differs from a non-zero
  // `expected` is "sync_pending".
  Admission Check(const base::Context& ctx, std::string_view id, const CoverageToken& expected);
  // Whether `token` is still the current admission token of `id`, from the cached state.
  bool Current(std::string_view id, const CoverageToken& token) const;
  // The reason `id` may not be drafted, from the cached state; "" while the input protocol decides.
  std::string AdmissionFailure(std::string_view id) const;
  // The published token to attach to a draft of `id` now; the zero token when none may be published.
  PublishedToken Published(std::string_view id) const;
  // Whether a draft's published token is still current.
  bool PublishedCurrent(std::string_view id, const PublishedToken& token) const;
  // Refreshes at once and then at every tick of a one-second ticker until `ctx` ends; a refresh that
  // overruns a tick is followed by the next at once.
  void Watch(const base::Context& ctx);

 private:
  struct View {
    CoverageToken token;
    std::string reason;
  };
  struct PublishedChange {
    bool all = false;
    std::vector<std::string> newly_blocked;
  };

  std::optional<Admission> CheckInput(const base::Context& ctx, std::string_view id,
                                      const CoverageToken& expected);
  // Waits for a refresh begun after the call (running it when none is under way); false when `ctx`
  // ended first or during its own refresh.
  bool Refreshed(const base::Context& ctx);
  // One refresh; false when `ctx` ended before the state was touched.
  bool Refresh(const base::Context& ctx);
  View ViewLocked(std::string_view id) const;
  PublishedChange ObservePublishedLocked(const std::string& event_store,
                                         const std::optional<GenerationCoverage>& raw);
  PublishedToken PublishedLocked(std::string_view id) const;

  CoverageGateHooks hooks_;
  base::Clock* clock_;
  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  // Guarded by flight_mu_: refreshes numbered as they start; the last one that completed; whether one
  // is under way.
  uint64_t flights_started_ = 0;
  uint64_t flights_done_ = 0;
  bool flying_ = false;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::optional<GenerationCoverage> value_;
  base::MonoTime observed_{};
  uint64_t generation_ = 0;
  std::string event_store_;
  std::string status_store_;
  uint64_t published_generation_ = 0;
  bool cleaning_ = false;
  std::set<std::string, std::less<>> blocked_;
  std::map<std::string, uint64_t, std::less<>> isolation_;
};

}  // namespace quornell::dataplanectl
