// Internal to the assembler: one assembly in progress, the slow-layer filling and the cross-conversation
// search. Not for use outside this folder.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/snapshot.h"
#include "assistant/internal/draftstate/records.h"

namespace quornell::contextpack {

inline constexpr int64_t kMaxWindow = 100;
inline constexpr int kMaxExtraReads = 5;

// One run of the assembly procedure over one snapshot.
class Assembly {
 public:
  Assembly(Assembler& a, const base::Context& ctx, const AssemblyRequest& req) : a_(a), ctx_(ctx), req_(req) {}
  base::Result<Pack> Run();

 private:
  base::Status FindManualAnchor();
  int64_t WindowSize() const;
  base::Status ReadWindow();
  base::Status DerivePending();
  base::Status PendingLines();
  base::Result<Item> ExtraRead(const contextpack::Pending& entry);
  void RecentLines(const std::set<std::string>& pending_ids);
  void ApplySummary();
  base::Status ManualChecks() const;
  void SetRecovery();
  bool ManualItemOk(const Item& it) const;

  Assembler& a_;
  const base::Context& ctx_;
  const AssemblyRequest& req_;
  Pack pack_;
  std::optional<Snapshot> snap_;
  std::vector<contextpack::Pending> pending_;
  MessageRef anchor_;
  std::vector<Item> window_;
  std::unordered_map<std::string_view, const Item*> index_;  // into window_, which stays as read
  std::optional<draftstate::Evidence> recovery_;
  int extra_reads_ = 0;
  std::string anchor_sender_;
  std::optional<std::string> latest_own_id_;
};

// Layer 3 of a pack: related history, own style and cross pairs (from the prewarm record, the memory of
// the last minute, or a new search).
class SlowLayer {
 public:
  struct Input {
    const AssemblyRequest& req;
    const std::string& token;
    const std::string& anchor_sender;
    std::set<std::string> pending_ids;
  };
  static base::Status Fill(Assembler& a, const base::Context& ctx, const Input& in, Pack& pack);

 private:
  static std::string Query(const AssemblyRequest& req, const Pack& pack);
  // Runs the related search; false when it was degraded (failed or undecodable).
  static base::Result<bool> Related(Assembler& a, const base::Context& ctx, const Input& in, const std::string& query,
                                    bool fast, Pack& pack);
};

struct CrossResult {
  std::vector<Pair> pairs;
  std::vector<std::string> sources;
};

class CrossSearch {
 public:
  static CrossResult Run(Assembler& a, const base::Context& ctx, const std::string& token,
                         const std::string& conversation_id, const std::string& query, int wanted);

 private:
  static std::vector<std::string> Candidates(Assembler& a, const base::Context& ctx, const std::string& token,
                                             const std::string& conversation_id, const config::Config& cfg);
  static std::optional<Pair> Reply(Assembler& a, const base::Context& ctx, const std::string& token, const Item& hit);
};

}  // namespace quornell::contextpack
