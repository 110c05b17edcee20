// librime's published API table and its records, wrapped once.
//
// Every librime call of the input method goes through a `RimeApi` table (rime_get_api() in the program;
// tests may hand in a table of their own). Records that carry `data_size` are made by rimeStruct(), which
// clears them and sets the size with librime's own struct-init macro. Every record librime fills and
// every handle it opens is held by one of the owners below, which calls the matching free, close or end
// exactly once when it goes out of scope and only when the get or open succeeded.
#pragma once

#include <rime_api.h>

#include <cstdint>

namespace quornell::im::rime {

using SessionId = RimeSessionId;

// librime's own table.
RimeApi* liveRimeApi();

template <class T>
T rimeStruct() {
  T value{};
  RIME_STRUCT_INIT(T, value);
  return value;
}

// get_context / free_context.
class ContextRead {
 public:
  ContextRead(RimeApi* api, SessionId sid) : api_(api), value_(rimeStruct<RimeContext>()) {
    ok_ = api_->get_context(sid, &value_) != 0;
  }
  ~ContextRead() {
    if (ok_) api_->free_context(&value_);
  }
  ContextRead(const ContextRead&) = delete;
  ContextRead& operator=(const ContextRead&) = delete;
  bool ok() const { return ok_; }
  const RimeContext& operator*() const { return value_; }
  const RimeContext* operator->() const { return &value_; }

 private:
  RimeApi* api_;
  RimeContext value_;
  bool ok_ = false;
};

// get_commit / free_commit.
class CommitRead {
 public:
  CommitRead(RimeApi* api, SessionId sid) : api_(api), value_(rimeStruct<RimeCommit>()) {
    ok_ = api_->get_commit(sid, &value_) != 0;
  }
  ~CommitRead() {
    if (ok_) api_->free_commit(&value_);
  }
  CommitRead(const CommitRead&) = delete;
  CommitRead& operator=(const CommitRead&) = delete;
  bool ok() const { return ok_; }
  const RimeCommit* operator->() const { return &value_; }

 private:
  RimeApi* api_;
  RimeCommit value_;
  bool ok_ = false;
};

// schema_open or user_config_open / config_close.
class ConfigHandle {
 public:
  enum class Kind { schema, user };
  ConfigHandle(RimeApi* api, Kind kind, const char* id) : api_(api) {
    ok_ = (kind == Kind::schema ? api_->schema_open(id, &value_) : api_->user_config_open(id, &value_)) != 0;
  }
  ~ConfigHandle() {
    if (ok_) api_->config_close(&value_);
  }
  ConfigHandle(const ConfigHandle&) = delete;
  ConfigHandle& operator=(const ConfigHandle&) = delete;
  bool ok() const { return ok_; }
  // The integer at `key`, when it holds one.
  bool getInt(const char* key, int* out) { return ok_ && api_->config_get_int(&value_, key, out) != 0; }

 private:
  RimeApi* api_;
  RimeConfig value_{};
  bool ok_ = false;
};

// candidate_list_from_index / candidate_list_end.
class CandidateIterator {
 public:
  CandidateIterator(RimeApi* api, SessionId sid, int from) : api_(api) {
    ok_ = api_->candidate_list_from_index(sid, &value_, from) != 0;
  }
  ~CandidateIterator() {
    if (ok_) api_->candidate_list_end(&value_);
  }
  CandidateIterator(const CandidateIterator&) = delete;
  CandidateIterator& operator=(const CandidateIterator&) = delete;
  bool ok() const { return ok_; }
  bool next() { return ok_ && api_->candidate_list_next(&value_) != 0; }
  const RimeCandidate& candidate() const { return value_.candidate; }

 private:
  RimeApi* api_;
  RimeCandidateListIterator value_{};
  bool ok_ = false;
};

}  // namespace quornell::im::rime
