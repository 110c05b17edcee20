/*
 * Cuts a flat candidate list into rows of one page each around the current page, and follows
 * successive snapshots to decide when the expanded view opens or closes. Building keeps no state
 * and gives up with nullopt when the fetched list does not fit the snapshot. Tracking compares
 * each snapshot with the one before, so they must arrive in order.
 */
#include "input-method/logic/candidate_grid.h"

#include <algorithm>

namespace quornell::im::logic {

std::string_view rawValue(ExpandTracker::CollapseReason reason) {
  switch (reason) {
    case ExpandTracker::CollapseReason::end: return "end";
    case ExpandTracker::CollapseReason::input: return "input";
    case ExpandTracker::CollapseReason::sel: return "sel";
    case ExpandTracker::CollapseReason::layout: return "layout";
    case ExpandTracker::CollapseReason::manual: return "manual";
  }
  return "end";
}

std::optional<CandidateGrid> CandidateGrid::build(const RimeSnapshot& snap, int maxRows,
                                                  std::optional<int> firstPage, const Fetch& fetch) {
  const int pageSize = snap.pageSize;
  if (pageSize <= 0 || maxRows <= 0) return std::nullopt;
  const int f = static_cast<int>(snap.candidates.size());
  const int g = snap.pageNo;
  if (f < 1 || f > pageSize || g < 0) return std::nullopt;
  // A requested first page is clamped so that the current page stays inside the window: with g = 5
  // and maxRows = 3, a request for 1 becomes 3 and one for 7 becomes 5.
  int h = firstPage ? std::clamp(*firstPage, g - maxRows + 1, g) : (g == 0 ? 0 : g - 1);
  // Near the start the clamp may yield a negative page: g = 1 with three rows allows -1.
  h = std::max(h, 0);
  auto list = fetch(pageSize * h, maxRows * pageSize);
  if (!list) return std::nullopt;
  CandidateGrid grid;
  // Twelve candidates at five a page give rows of 5, 5 and 2.
  for (size_t i = 0; i < list->size(); i += pageSize) {
    auto end = std::min(list->size(), i + static_cast<size_t>(pageSize));
    grid.rows.emplace_back(list->begin() + i, list->begin() + end);
  }
  const int current = g - h;
  if (current < 0 || current >= static_cast<int>(grid.rows.size())) return std::nullopt;
  // The fetched row must equal what the snapshot shows, or the grid would mix two different lists.
  if (grid.rows[current] != snap.candidates) return std::nullopt;
  for (size_t r = 0; r + 1 < grid.rows.size(); ++r)
    if (static_cast<int>(grid.rows[r].size()) != pageSize) return std::nullopt;
  grid.currentRow = current;
  grid.firstPage = h;
  grid.pageSize = pageSize;
  return grid;
}

std::optional<ExpandTracker::Change> ExpandTracker::update(const RimeSnapshot& snap, bool autoExpand) {
  std::optional<Change> change;
  if (!snap.hasComposition()) {
    if (expanded) {
      expanded = false;
      change = Change{false, CollapseReason::end};
    }
    last_.reset();
    return change;
  }
  // The first snapshot of a composition has nothing to be compared with, so it is only recorded.
  if (!last_) {
    last_ = Last{snap.input, snap.selStartUTF16, snap.pageNo, snap.pageSize, snap.schemaID};
    return std::nullopt;
  }
  Last& last = *last_;
  // Tested before the input, so when both change the reason is layout.
  if (last.pageSize != snap.pageSize || last.schema != snap.schemaID) {
    if (expanded) {
      expanded = false;
      change = Change{false, CollapseReason::layout};
    }
  } else if (last.input == snap.input) {
    if (expanded && last.selStart != snap.selStartUTF16) {
      expanded = false;
      change = Change{false, CollapseReason::sel};
    } else if (!expanded && autoExpand && last.selStart == snap.selStartUTF16 && snap.pageNo > last.pageNo) {
      // Only paging forward with input and selection start unchanged opens the view, such as from
      // page 0 to 1.
      expanded = true;
      change = Change{true, std::nullopt};
    }
  } else if (expanded) {
    expanded = false;
    change = Change{false, CollapseReason::input};
  }
  // Kept in place: the strings keep their storage from one key to the next.
  last.input = snap.input;
  last.selStart = snap.selStartUTF16;
  last.pageNo = snap.pageNo;
  last.pageSize = snap.pageSize;
  last.schema = snap.schemaID;
  return change;
}

}  // namespace quornell::im::logic
