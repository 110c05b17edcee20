// The expanded candidate list (a grid of up to six Rime pages) and the tracker that expands and collapses
// it as the composition changes. Plain values; main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/rime/session.h"

namespace quornell::im::logic {

using rime::RimeSnapshot;

struct CandidateGrid {
  using Fetch = std::function<std::optional<std::vector<RimeSnapshot::Candidate>>(int from, int count)>;
  static constexpr int maxRows = 6;

  std::vector<std::vector<RimeSnapshot::Candidate>> rows;
  int currentRow = 0;
  int firstPage = 0;
  int pageSize = 0;

  // None when the session cannot list the pages or they do not line up with the snapshot.
  static std::optional<CandidateGrid> build(const RimeSnapshot& snap, int maxRows, std::optional<int> firstPage,
                                            const Fetch& fetch);
  int globalIndex(int row, int col) const { return (firstPage + row) * pageSize + col; }
  friend bool operator==(const CandidateGrid&, const CandidateGrid&) = default;
};

class ExpandTracker {
 public:
  enum class CollapseReason { end, input, sel, layout, manual };
  struct Change {
    bool expanded = false;
    std::optional<CollapseReason> reason;
  };

  std::optional<Change> update(const RimeSnapshot& snap, bool autoExpand);
  void reset() { *this = ExpandTracker(); }
  bool expanded = false;

 private:
  struct Last {
    std::string input;
    int selStart = 0, pageNo = 0, pageSize = 0;
    std::string schema;
  };
  std::optional<Last> last_;
};

std::string_view rawValue(ExpandTracker::CollapseReason reason);

}  // namespace quornell::im::logic
