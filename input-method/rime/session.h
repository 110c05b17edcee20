// One librime session of one input controller, and the plain snapshot of its composition and menu.
//
// A session is made lazily by ensure(), remembers the engine's deploy generation it was made in, and is
// stale as soon as the generation moves on (a finished maintenance run may have dropped librime's
// sessions); the next ensure() then destroys the old id and makes a new one. Reads that fail give neutral
// values (the default snapshot, no commit, no candidates, no schema), except hasComposition(), which
// answers true when it cannot read the context, so a composition that may still exist is never taken
// for empty. Texts from librime are never trusted to be valid UTF-8. Main thread only; the engine must
// outlive its sessions.
//
// A key asks librime only what may have changed: once librime has confirmed the id, later checks rely on
// the engine's state, generation and drop count (librime drops a session only when this process asks it
// to); the schema id is read again only for a new id, after a "schema" notice, when a composition starts
// or after a read that found none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-method/rime/engine.h"
#include "input-method/rime/keys.h"

namespace quornell::im::rime {

struct RimeSnapshot {
  struct Candidate {
    std::string text;
    std::string comment;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  std::string preedit;
  int compositionLength = 0;  // librime's bytes
  int cursorUTF16 = 0;
  int selStartUTF16 = 0;
  int selEndUTF16 = 0;
  std::vector<Candidate> candidates;  // the current page
  std::vector<std::string> labels;    // one per candidate
  int highlighted = 0;
  int pageNo = 0;
  bool isLastPage = true;
  int pageSize = 0;
  std::string input;
  std::string schemaID;

  bool hasComposition() const { return compositionLength > 0; }
};

// What the key logic uses of a session.
class EngineSession {
 public:
  virtual ~EngineSession() = default;
  virtual bool ensure() = 0;
  virtual bool processKey(const RimeKey& key) = 0;
  virtual std::optional<std::string> takeCommit() = 0;
  // The composition and menu now. The snapshot stays valid, and unchanged, until the next call to the
  // session (a new snapshot may be read into the same storage); copy it to keep it longer.
  virtual const RimeSnapshot& snapshot() = 0;
  virtual bool hasComposition() = 0;
  virtual void clearComposition() = 0;
  virtual bool selectOnPage(int index) = 0;
  virtual bool changePage(bool backward) = 0;
  virtual std::optional<std::vector<RimeSnapshot::Candidate>> candidates(int from, int count) = 0;
  virtual bool select(int index) = 0;
  virtual bool highlight(int index) = 0;
  virtual void setOnAsciiMode(std::function<void(bool)> handler) = 0;
  virtual const std::function<void(bool)>& onAsciiMode() const = 0;
  virtual void close() = 0;
};

class RimeSession : public EngineSession {
 public:
  explicit RimeSession(RimeEngine& engine);
  // Closes the librime session.
  ~RimeSession() override;
  RimeSession(const RimeSession&) = delete;
  RimeSession& operator=(const RimeSession&) = delete;

  bool ensure() override;
  bool processKey(const RimeKey& key) override;
  std::optional<std::string> takeCommit() override;
  const RimeSnapshot& snapshot() override;
  bool hasComposition() override;
  void clearComposition() override;
  bool selectOnPage(int index) override;
  // Pages with the Page Up / Page Down keys (the librime of this platform has no paging call).
  bool changePage(bool backward) override;
  // Up to `count` candidates from the global index `from`, across pages; none when count < 1.
  std::optional<std::vector<RimeSnapshot::Candidate>> candidates(int from, int count) override;
  bool select(int index) override;
  // Moves the highlight to a global index with the Up / Down keys (the librime of this platform has no
  // highlight call); true when the highlight ends on that index.
  bool highlight(int index) override;
  void setOnAsciiMode(std::function<void(bool)> handler) override { ascii_->onAsciiMode = std::move(handler); }
  const std::function<void(bool)>& onAsciiMode() const override { return ascii_->onAsciiMode; }
  void close() override;

  bool hasCurrentSession() const;
  std::optional<std::string> currentSchema() const;

  SessionId sid() const { return sid_; }
  int64_t createdAtGeneration() const { return createdAtGeneration_; }
  std::optional<bool> lastAscii() const { return ascii_->lastAscii; }

 private:
  struct AsciiState {
    std::optional<bool> lastAscii;
    std::function<void(bool)> onAsciiMode;
  };
  bool engineBusy() const;
  // hasCurrentSession() for the key path: find_session is asked only until librime has confirmed the
  // id, and again after the engine made librime drop sessions; the engine's own state stands for
  // is_maintenance_mode.
  bool live();
  // The highlighted global index, when the context can be read.
  std::optional<int> highlightedIndex();
  // The last snapshot read, while it still tells the truth: librime changes a session's context only
  // when it is given a key or a selection through this session, or when it is redeployed, busy with its
  // maintenance or has dropped the session, which every use checks first. One key reads the context
  // several times (the decision, the commit, the marked text, the presentation); they share one read.
  const RimeSnapshot* cached();
  void forget() { cacheValid_ = false; }
  // The valid schema id of the current session into `out` (else empty); false when there is none.
  bool readSchema(std::string& out) const;
  // The same without the checks of hasCurrentSession(); librime answers for sessions it has.
  bool schemaOf(std::string& out) const;
  // cache_.schemaID for a read that live() allowed; `starts` when the read found a composition and the
  // one before it none.
  void refreshSchema(bool starts);

  RimeEngine& engine_;
  RimeApi* api_;
  SessionId sid_ = 0;
  int64_t createdAtGeneration_ = -1;
  std::shared_ptr<AsciiState> ascii_ = std::make_shared<AsciiState>();  // held weakly by the handler
  RimeSnapshot cache_;       // the last read, its storage reused by the next one
  std::string labelKeys_;    // the select keys cache_.labels were made from
  bool cacheValid_ = false;  // cache_ was read from session sid_ at generation createdAtGeneration_
  int64_t knownAt_ = -1;     // the engine's sessionDrops() when librime last confirmed sid_; -1: not since
  // When set, cache_.schemaID is a valid id read from the session sid_ names now, at a time the engine
  // had counted this many "schema" notices.
  std::optional<uint64_t> schemaReadAt_;
};

// UTF-16 units of the text before `byteOffset`, clamped into the bytes and moved back to a character
// boundary; invalid sequences count as replacement characters.
int utf16Offset(std::string_view bytes, int64_t byteOffset);

}  // namespace quornell::im::rime
