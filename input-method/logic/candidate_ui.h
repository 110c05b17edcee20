// The candidate window as the key logic drives it, and the key logic as the window calls it back.
//
// One window serves every input controller of the process; at most one key logic owns it at a time.
// The window holds its owners weakly (through candidateOwnerHandle), so neither keeps the other alive.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "input-method/logic/candidate_grid.h"
#include "input-method/textclient/text_client.h"

namespace quornell::im::logic {

// What the window calls on the key logic that owns it: clicks, the page buttons and scroll steps.
class CandidateOwner {
 public:
  virtual ~CandidateOwner() = default;
  virtual void scrollPage(bool backward) = 0;
  virtual void setCandidatesExpanded(bool expanded) = 0;
  // A candidate of the current page, by its index on the page.
  virtual void clickCandidate(int index) = 0;
  // A candidate of the grid, by its global index in the candidate list.
  virtual void clickGridCandidate(int globalIndex) = 0;
  virtual std::weak_ptr<CandidateOwner> candidateOwnerHandle() = 0;
};

class CandidateUI {
 public:
  virtual ~CandidateUI() = default;
  // Lays out and shows the candidates of `snap` (as a grid when one is given) beside `caret` (screen
  // coordinates) for `owner`, which must be the active owner.
  virtual void show(const RimeSnapshot& snap, const std::optional<CandidateGrid>& grid, const textclient::Rect& caret,
                    CandidateOwner* owner) = 0;
  virtual void hide() = 0;
  // Makes `owner` the active owner: only it may show candidates.
  virtual void activate(CandidateOwner* owner) = 0;
  // Hides the panel when `owner` is the active owner.
  virtual void hide(CandidateOwner* owner) = 0;
  // A short notice beside the caret (centred on the main screen without one) for `seconds`.
  virtual void toast(const std::string& text, std::optional<textclient::Rect> caret, double seconds) = 0;
};

// A candidate window that shows nothing.
class NoCandidateUI : public CandidateUI {
 public:
  void show(const RimeSnapshot&, const std::optional<CandidateGrid>&, const textclient::Rect&, CandidateOwner*) override {}
  void hide() override {}
  void activate(CandidateOwner*) override {}
  void hide(CandidateOwner*) override {}
  void toast(const std::string&, std::optional<textclient::Rect>, double) override {}
};

}  // namespace quornell::im::logic
