/*
 * Keeps the SQL of the history database as ordered lists of statements and assembles from them the
 * full list that a database of a given version holds. Each later version appends its lists, except
 * that version 3 also widens the active_candidates table in place, which mediaActiveSchema
 * reproduces by editing the version 2 text. Since the texts are compared verbatim, even a changed
 * space or a swapped statement makes an existing database differ. The lists are globals filled at
 * start-up, so expectedSchema must not be called from another file's static initialiser.
 */
#include "assistant/internal/history/schema.h"

namespace quornell::history {

// The metadata table holds at most one row, and its version column accepts only 1; the statement
// stays unchanged through version 5, so the schema number cannot be kept there. Revisions and
// order keys are 8-byte blobs, which SQLite compares byte by byte, so they sort as numbers only if
// written most significant byte first. The body is cast to BLOB because length() counts characters
// in text but bytes in a blob. The cascade to candidate_expiry works only on connections that have
// foreign keys enforced.
const std::vector<std::string> historySchema = {
    "CREATE TABLE metadata (singleton INTEGER PRIMARY KEY CHECK(singleton=1), version INTEGER NOT NULL CHECK(version=1), revision BLOB NOT NULL CHECK(length(revision)=8), high_water BLOB NOT NULL CHECK(length(high_water)=8), observed TEXT NOT NULL, last_sweep TEXT NOT NULL, incomplete INTEGER NOT NULL CHECK(incomplete IN (0,1))) STRICT",
    "CREATE TABLE records (id TEXT PRIMARY KEY, order_key BLOB NOT NULL UNIQUE CHECK(length(order_key)=8), revision BLOB NOT NULL UNIQUE CHECK(length(revision)=8), retain_until TEXT NOT NULL, candidate_due TEXT NOT NULL, scope TEXT NOT NULL, conversation_id TEXT NOT NULL, search_name TEXT NOT NULL, search_conversation TEXT NOT NULL, nameless INTEGER NOT NULL CHECK(nameless IN (0,1)), state TEXT NOT NULL, adopted INTEGER NOT NULL CHECK(adopted IN (0,1)), no_draft INTEGER NOT NULL CHECK(no_draft IN (0,1)), recovery INTEGER NOT NULL CHECK(recovery IN (0,1)), body TEXT NOT NULL CHECK(length(CAST(body AS BLOB))<=262144)) STRICT",
    "CREATE TABLE candidate_expiry (record_id TEXT NOT NULL REFERENCES records(id) ON DELETE CASCADE, candidate_id TEXT NOT NULL, expires_at TEXT NOT NULL, PRIMARY KEY(record_id,candidate_id)) STRICT",
    "CREATE INDEX candidate_expiry_time ON candidate_expiry(expires_at)",
    "CREATE INDEX records_retention ON records(retain_until)",
    "CREATE INDEX records_candidate_due ON records(candidate_due) WHERE candidate_due<>''",
    "CREATE INDEX records_names ON records(scope,order_key) WHERE nameless=1",
    "CREATE INDEX records_recovery ON records(order_key) WHERE recovery=1",
};
// The table must stay first: mediaActiveSchema edits element 0 and expectedSchema skips it from
// version 3 on. The UNIQUE constraint refuses a second candidate with the same text in one
// conversation, even under another candidate_id. history_id has no foreign key, so deleting a
// record does not remove its candidates here by itself.
const std::vector<std::string> activeSchema = {
    "CREATE TABLE active_candidates (scope TEXT NOT NULL, conversation_id TEXT NOT NULL, candidate_id TEXT NOT NULL, history_id TEXT NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL, text TEXT NOT NULL, body TEXT NOT NULL CHECK(length(CAST(body AS BLOB))<=131072), PRIMARY KEY(scope,conversation_id,candidate_id), UNIQUE(scope,conversation_id,text)) STRICT",
    "CREATE INDEX active_candidates_time ON active_candidates(scope,conversation_id,created_at DESC,candidate_id DESC)",
    "CREATE INDEX active_candidates_expiry ON active_candidates(expires_at)",
    "CREATE INDEX active_candidates_history ON active_candidates(history_id,candidate_id)",
};
// Each column needs its default, because SQLite refuses to add a NOT NULL column without a
// non-null one; rows from version 2 take these values.
const std::vector<std::string> mediaActiveColumns = {
    "recovery_save_token TEXT NOT NULL DEFAULT ''",
    "media_contract_version INTEGER NOT NULL DEFAULT 0 CHECK(media_contract_version IN (0,1))",
    "media_dependency_count INTEGER NOT NULL DEFAULT 0 CHECK(media_dependency_count>=0)",
    "media_dependency_digest TEXT NOT NULL DEFAULT ''",
};
// Dependencies go with their candidate through the cascade, while coverage and recheck rows refer
// to nothing and have to be deleted explicitly. request_id is part of the coverage key, so two
// requests covering the same message with the same digest leave two rows.
const std::vector<std::string> mediaSchema = {
    "CREATE TABLE active_media_dependencies (scope TEXT NOT NULL, conversation_id TEXT NOT NULL, candidate_id TEXT NOT NULL, ordinal INTEGER NOT NULL CHECK(ordinal>=0), target_key TEXT NOT NULL, source_id TEXT NOT NULL, store_id TEXT NOT NULL, account_id TEXT NOT NULL, source_conversation_id TEXT NOT NULL, message_identity_id TEXT NOT NULL, message_version_id TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(scope,conversation_id,candidate_id,ordinal), FOREIGN KEY(scope,conversation_id,candidate_id) REFERENCES active_candidates(scope,conversation_id,candidate_id) ON DELETE CASCADE) STRICT",
    "CREATE INDEX active_media_source ON active_media_dependencies(scope,store_id,source_conversation_id,message_identity_id,message_version_id)",
    "CREATE INDEX active_media_target ON active_media_dependencies(scope,target_key)",
    "CREATE TABLE media_completed_coverage (scope TEXT NOT NULL, conversation_id TEXT NOT NULL, message_key TEXT NOT NULL, coverage_digest TEXT NOT NULL, phase TEXT NOT NULL CHECK(phase IN ('prepared','completed')), verdict TEXT NOT NULL CHECK(verdict IN ('reply','no_reply','rule_skip')), candidate_id TEXT NOT NULL, recovery_save_token TEXT NOT NULL, request_id TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(scope,conversation_id,message_key,coverage_digest,request_id)) STRICT",
    "CREATE INDEX media_coverage_candidate ON media_completed_coverage(scope,conversation_id,candidate_id,coverage_digest)",
    "CREATE TABLE media_recheck_targets (scope TEXT NOT NULL, target_key TEXT NOT NULL, source_id TEXT NOT NULL, store_id TEXT NOT NULL, account_id TEXT NOT NULL, source_conversation_id TEXT NOT NULL, message_identity_id TEXT NOT NULL, message_version_id TEXT NOT NULL, dirty INTEGER NOT NULL CHECK(dirty IN (0,1)), observed_revision BLOB NOT NULL CHECK(length(observed_revision)=8), body TEXT NOT NULL, PRIMARY KEY(scope,target_key)) STRICT",
};
// Unlike active_candidates, checkpoints may repeat a text within a conversation, and write_ledger
// may hold several writes with one text_digest, as only write_id tells them apart. stream_attempts
// has no expiry column, so a sweep by expires_at cannot reach it; its key allows one row per
// round_digest in a conversation.
const std::vector<std::string> streamLedgerSchema = {
    "CREATE TABLE stream_checkpoints (scope TEXT NOT NULL, conversation_id TEXT NOT NULL, candidate_id TEXT NOT NULL, task_id TEXT NOT NULL, body_revision INTEGER NOT NULL CHECK(body_revision>=0), completeness TEXT NOT NULL CHECK(completeness IN ('open','partial','complete')), send_pending INTEGER NOT NULL CHECK(send_pending IN (0,1)), frozen_revision INTEGER NOT NULL CHECK(frozen_revision>=0), created_at TEXT NOT NULL, expires_at TEXT NOT NULL, text TEXT NOT NULL, body TEXT NOT NULL CHECK(length(CAST(body AS BLOB))<=131072), PRIMARY KEY(scope,conversation_id,candidate_id)) STRICT",
    "CREATE INDEX stream_checkpoints_expiry ON stream_checkpoints(expires_at)",
    "CREATE TABLE write_ledger (scope TEXT NOT NULL, conversation_id TEXT NOT NULL, write_id TEXT NOT NULL, candidate_id TEXT NOT NULL, text_digest TEXT NOT NULL, source TEXT NOT NULL CHECK(source IN ('auto','manual')), state TEXT NOT NULL CHECK(state IN ('reserved','applied','unknown')), written_utf16 INTEGER NOT NULL CHECK(written_utf16>=0), expires_at TEXT NOT NULL, PRIMARY KEY(scope,conversation_id,write_id)) STRICT",
    "CREATE INDEX write_ledger_candidate ON write_ledger(scope,conversation_id,candidate_id)",
    "CREATE INDEX write_ledger_digest ON write_ledger(scope,conversation_id,text_digest)",
    "CREATE INDEX write_ledger_expiry ON write_ledger(expires_at)",
    "CREATE TABLE stream_attempts (scope TEXT NOT NULL, conversation_id TEXT NOT NULL, round_digest TEXT NOT NULL, task_id TEXT NOT NULL, attempted_at TEXT NOT NULL, PRIMARY KEY(scope,conversation_id,round_digest)) STRICT",
};
// The id is SQLite's rowid, and without AUTOINCREMENT the id of a deleted newest row can be given
// out again. The index ends in id DESC so that drafts created at the same time still come in a
// fixed order, newest id first.
const std::vector<std::string> draftLedgerSchema = {
    "CREATE TABLE draft_ledger (id INTEGER PRIMARY KEY, conversation_id TEXT NOT NULL, conversation_kind TEXT NOT NULL CHECK(conversation_kind IN ('direct','group')), text TEXT NOT NULL, source_kind TEXT NOT NULL, source_label TEXT NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL, status TEXT NOT NULL CHECK(status IN ('active','dismissed','adopted','superseded')), updated_at TEXT NOT NULL, history_id TEXT NOT NULL, candidate_id TEXT NOT NULL, request_seq INTEGER NOT NULL CHECK(request_seq>=0)) STRICT",
    "CREATE INDEX draft_ledger_conv_status ON draft_ledger(conversation_id, status, created_at DESC, id DESC)",
};

std::string mediaActiveSchema() {
  std::string stmt = activeSchema[0];
  std::string columns;
  // Every piece starts with a comma, so the joined text fits between the last column and the comma
  // that already precedes the key.
  for (const auto& c : mediaActiveColumns) columns += ", " + c;
  // ALTER TABLE ADD COLUMN places a new column after the last one and before the table
  // constraints, hence the insertion in front of the key. If the version 2 text lost this exact
  // spelling, find would return npos and insert would throw std::out_of_range.
  stmt.insert(stmt.find(", PRIMARY KEY("), columns);
  return stmt;
}

// The result has 8 statements at version 1, 12 at version 2, 18 at version 3, 25 at version 4 and
// 27 at version 5. A number outside that range is not refused: below 1 it gives the list of
// version 1, above 5 that of version 5.
std::vector<std::string> expectedSchema(int version) {
  std::vector<std::string> out = historySchema;
  auto add = [&out](const std::vector<std::string>& v, size_t from = 0) {
    out.insert(out.end(), v.begin() + static_cast<long>(from), v.end());
  };
  // Tested for equality, not as a minimum, because from version 3 on the plain table statement no
  // longer matches and the branch below supplies the widened one.
  if (version == 2) add(activeSchema);
  if (version >= 3) {
    // Widening a table keeps its row in sqlite_schema, so the new text takes the old ninth place,
    // ahead of the three indexes added from element 1.
    out.push_back(mediaActiveSchema());
    add(activeSchema, 1);
    add(mediaSchema);
  }
  if (version >= 4) add(streamLedgerSchema);
  if (version >= 5) add(draftLedgerSchema);
  return out;
}

}  // namespace quornell::history
