/*
 * Holds the field tables of the control reply's records and the two walks over them. NormalizeView
 * goes through a table's fields, has convert turn each member into its checked value or its zero
 * value, and then decides whether an empty optional one is left out. convert comes back to
 * NormalizeView for nested records, directly or through convert_list, so one error anywhere ends
 * the whole walk. DescribeView goes over the same tables to give their shape as data, which keeps
 * the description in step with the checks. Nested tables are held by address, and each is defined
 * above the tables that refer to it.
 */
#include "dataplane/internal/mgmt/views.h"

#include <string>
#include <vector>

namespace quornell::mgmt {

// The kind decides both the check and what stands in for an absent value: "", 0, false, 0.0, [],
// {} or, for kAny, null. A new kind needs a case in convert and in kind_name, and one in
// describe_field if it holds other shapes.
enum class ViewKind { kStr, kInt, kBool, kFloat, kStrList, kIntMap, kAny, kRec, kRecList };

// One key of a record. `rec` must be set for kRec and kRecList, because convert, convert_list and
// describe_field dereference it without a test; the rec() and recs() builders see to that.
struct ViewField {
  const char* name;
  ViewKind kind;
  bool opt = false;                // left out when empty
  const ViewSchema* rec = nullptr;  // kRec and kRecList
};

// `name` appears in error texts and in the described shape. The order of `fields` is also the
// order of checking: with two wrong members, the one listed first is reported.
struct ViewSchema {
  const char* name;
  std::vector<ViewField> fields;
};

namespace {

using K = ViewKind;
constexpr bool kOpt = true;

// These builders keep the tables short. flag() and strs() take no `opt`, so their fields are
// written even when false or [].
ViewField str(const char* n, bool opt = false) { return {n, K::kStr, opt}; }
ViewField i64(const char* n, bool opt = false) { return {n, K::kInt, opt}; }
ViewField flag(const char* n) { return {n, K::kBool}; }
ViewField strs(const char* n) { return {n, K::kStrList}; }
// Keeps the address of `s`, so the nested table must outlive this one; the tables here are
// namespace-scope constants and do.
ViewField rec(const char* n, const ViewSchema& s, bool opt = false) { return {n, K::kRec, opt, &s}; }
ViewField recs(const char* n, const ViewSchema& s, bool opt = false) { return {n, K::kRecList, opt, &s}; }

const ViewSchema kGenerationCoverageView{
    "GenerationCoverageView",
    {i64("version"), str("instanceId"), i64("revision"), str("state"), str("verifiedThrough"),
     i64("messageCommit"), i64("indexedThrough"), strs("blockedConversationIds"), str("reason")}};
const ViewSchema kPartitionRecoveryView{
    "PartitionRecoveryView",
    {str("state"), str("token", kOpt), str("expiresAt", kOpt), i64("partitionCount"), i64("conversationCount"),
     str("reason", kOpt)}};
const ViewSchema kSyncCandidateView{
    "SyncCandidateView",
    {str("candidateId"), str("uid", kOpt), str("sourcePath"), str("error", kOpt), i64("sourceBytes", kOpt),
     str("sourceModifiedAt", kOpt), str("accountName", kOpt), str("accountOrg", kOpt)}};
const ViewSchema kSyncScopeCountView{
    "SyncScopeCountView", {str("scope"), str("lowerBound", kOpt), str("upperBound"), i64("count")}};
const ViewSchema kSyncProgressView{"SyncProgressView", {i64("completed"), i64("total"), str("detail", kOpt)}};
const ViewSchema kSyncCompletionView{
    "SyncCompletionView",
    {str("lastSyncedAt"), str("coveredThrough"), i64("messageCommit"), i64("indexedThrough"), str("nextCheckAt"),
     str("activeCoveredThrough", kOpt)}};
const ViewSchema kSyncDecisionView{
    "SyncDecisionView",
    {str("decisionId"), i64("hoursSinceLastSync"), i64("checkpointMessageCount"), i64("recent7DaysMessageCount")}};
const ViewSchema kSyncFailureView{
    "SyncFailureView",
    {str("stage"), str("code"), str("path", kOpt), str("rawError"), str("cause", kOpt), flag("retryable"),
     str("retryAt", kOpt), i64("committedMessageCount")}};
const ViewSchema kProjectionHealthView{
    "ProjectionHealthView",
    {str("state"), str("generationId", kOpt), str("definitionVersion", kOpt), i64("indexedThroughMessageCommitSeq"),
     i64("lag"), str("error", kOpt), str("progressPhase", kOpt), i64("processedItems", kOpt),
     i64("totalItems", kOpt), str("startedAt", kOpt), str("progressUpdatedAt", kOpt)}};
const ViewSchema kAttachmentKindView{
    "AttachmentKindView",
    {str("kind"), i64("total"), i64("downloaded"), i64("notDownloaded"), i64("indexed"), i64("failed"),
     i64("totalBytes"), str("recommendation")}};
const ViewSchema kAttachmentStatusView{
    "AttachmentStatusView",
    {str("state"), str("error", kOpt), i64("refs"), i64("ready"), i64("missingLocal"), i64("incomplete"),
     i64("ambiguous"), i64("extractionFailed"), i64("extractions"), i64("units"), {"formats", K::kIntMap},
     i64("pendingFiles"), i64("incompleteFileTasks"), i64("previewOnlyImages"), i64("originalImagesReady"),
     i64("originalOCRPending"), i64("originalUpdatesPending"), i64("originalUpdatesFailed"),
     i64("assetRetryWait"), i64("assetsFailed"), i64("assetsUnsupported"), i64("assetsAmbiguous"),
     str("nextAssetRetryAt", kOpt), str("nextAssetObserveAt", kOpt), i64("assetAuthorityWatermark"),
     i64("assetStatusRevision"), strs("coverage"), recs("kinds", kAttachmentKindView, kOpt)}};
const ViewSchema kAttachmentItemView{
    "AttachmentItemView",
    {str("fileName"), str("conversation"), str("sender", kOpt), str("sentAt"), i64("size"), str("assetKind"),
     str("kind"), str("recommendation"), str("locatorState"), str("extractionState")}};
const ViewSchema kConversationMatchView{
    "ConversationMatchView",
    {str("conversationId"), str("conversationKind"), str("name"), str("matchedName"), flag("aliasMatch"),
     str("matchKind"), {"score", K::kFloat}, str("lastMessageAt")}};
const ViewSchema kGroupSenderView{"GroupSenderView", {str("senderId"), str("senderName"), str("lastSentAt", kOpt)}};

// Decides when an optional field is left out. A zero counts as empty: importedMessages sent as 0
// gives no key, exactly as if it had not been sent, so a reader has to take the missing key as 0.
bool empty_value(const base::Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Names the innermost record and its key, not the path from the outer one: a text in messageHead
// gives "json: ReadinessView.messageHead: want a 64-bit integer".
base::Error mismatch(const ViewSchema& s, const ViewField& f, std::string_view want) {
  return base::Error(std::string("json: ") + s.name + "." + f.name + ": want " + std::string(want));
}

base::Result<base::Json> convert(const base::Json* in, const ViewSchema& s, const ViewField& f);

// Stops at the first bad item, so one wrong element refuses the whole list instead of being
// dropped from it. Absent lists do not come here; convert has answered [] for them.
base::Result<base::Json> convert_list(const base::Json& in, const ViewSchema& s, const ViewField& f) {
  if (!in.is_array()) return base::fail(mismatch(s, f, "a list"));
  base::Json out = base::Json::array();
  for (const auto& item : in) {
    if (f.kind == K::kStrList) {
      if (!item.is_string()) return base::fail(mismatch(s, f, "a list of texts"));
      out.push_back(item);
      continue;
    }
    // A null item becomes a zero record here, while a null in a list of texts is refused above. An
    // error from inside names the item's schema, not this field.
    auto r = NormalizeView(item, *f.rec);
    if (!r) return r;
    out.push_back(std::move(*r));
  }
  return out;
}

// `in` is a null pointer when the key is missing, and a JSON null is treated the same. The zero
// value is given for optional fields too; dropping them is left to NormalizeView.
base::Result<base::Json> convert(const base::Json* in, const ViewSchema& s, const ViewField& f) {
  const bool absent = in == nullptr || in->is_null();
  switch (f.kind) {
    case K::kStr:
      if (absent) return base::Json("");
      if (!in->is_string()) return base::fail(mismatch(s, f, "a text"));
      return *in;
    case K::kInt:
      if (absent) return base::Json(0);
      // An unsigned value above INT64_MAX would turn negative in the int64_t read below. So
      // 9223372036854775807 passes and 9223372036854775808 is refused, as is 3.0, which is held as
      // a floating value.
      if (in->is_number_integer() && !(in->is_number_unsigned() && in->get<uint64_t>() > uint64_t(INT64_MAX)))
        return base::Json(in->get<int64_t>());
      return base::fail(mismatch(s, f, "a 64-bit integer"));
    case K::kBool:
      if (absent) return base::Json(false);
      if (!in->is_boolean()) return base::fail(mismatch(s, f, "true or false"));
      return *in;
    case K::kFloat:
      if (absent) return base::Json(0.0);
      // Integers are admitted too and become doubles, so a score sent as 1 is held as 1.0.
      if (!in->is_number()) return base::fail(mismatch(s, f, "a number"));
      return base::Json(in->get<double>());
    case K::kAny:
      // Passed on without a type check, so `bounds` keeps whatever structure it came with.
      return absent ? base::Json() : *in;
    case K::kIntMap: {
      base::Json out = base::Json::object();
      if (absent) return out;
      if (!in->is_object()) return base::fail(mismatch(s, f, "an object of integers"));
      for (const auto& [k, v] : in->items()) {
        // Inside the map a null is refused, unlike a null kInt field, which reads as 0.
        if (!v.is_number_integer()) return base::fail(mismatch(s, f, "an object of integers"));
        out[k] = v;
      }
      return out;
    }
    case K::kRec:
      // The null makes NormalizeView leave the key out. Without this return an absent optional
      // `progress` would be built as {"completed": 0, "total": 0}, which is not empty and would be
      // written.
      if (absent && f.opt) return base::Json();
      return NormalizeView(absent ? base::Json() : *in, *f.rec);
    case K::kStrList:
    case K::kRecList:
      if (absent) return base::Json::array();
      return convert_list(*in, s, f);
  }
  return base::Json();
}

const char* kind_name(ViewKind k) {
  switch (k) {
    case K::kStr: return "text";
    case K::kInt: return "int";
    case K::kBool: return "bool";
    case K::kFloat: return "float";
    case K::kIntMap: return "intmap";
    case K::kAny: return "any";
    case K::kStrList:
    case K::kRecList: return "list";
    case K::kRec: return "record";
  }
  return "any";
}

// Nested records are expanded in place through DescribeView. That recursion ends because no table
// refers to itself, directly or through another one.
base::Json describe_field(const ViewField& f) {
  base::Json shape;
  if (f.kind == K::kRec) {
    shape = DescribeView(*f.rec);
  } else if (f.kind == K::kStrList || f.kind == K::kRecList) {
    // strs("coverage") gives {"kind": "list", "item": {"kind": "text"}}; a list of records has the
    // full record shape as its item.
    shape = {{"kind", "list"}, {"item", f.kind == K::kRecList ? DescribeView(*f.rec) : base::Json{{"kind", "text"}}}};
  } else {
    shape = {{"kind", kind_name(f.kind)}};
  }
  if (f.opt) shape["optional"] = true;
  return shape;
}

}  // namespace

// The tables from here on stand outside the unnamed namespace because the header declares them
// extern. That declaration also gives them external linkage, which a const object at namespace
// scope would otherwise lack.
const ViewSchema kReadinessView{
    "ReadinessView",
    {str("storeId"), i64("messageHead"), i64("ageMillis"), str("read"), str("directory"), str("fts"), str("hybrid"),
     strs("reasonCodes")}};
const ViewSchema kSyncStatusView{
    "SyncStatusView",
    {rec("generationCoverage", kGenerationCoverageView, kOpt), rec("partitionRecovery", kPartitionRecoveryView, kOpt),
     i64("revision"), str("stage"), strs("rootPaths"), recs("candidates", kSyncCandidateView),
     rec("selected", kSyncCandidateView, kOpt), recs("counts", kSyncScopeCountView), str("selectedScope", kOpt),
     i64("importedMessages", kOpt), rec("progress", kSyncProgressView, kOpt),
     rec("completion", kSyncCompletionView, kOpt), rec("decision", kSyncDecisionView, kOpt),
     rec("failure", kSyncFailureView, kOpt), rec("vector", kProjectionHealthView, kOpt),
     rec("attachments", kAttachmentStatusView, kOpt)}};
// `status` is required, so a reply of just {"accepted": false} still gets a zero status with
// `candidates` and `counts` as [], while `error`, `bounds` and `readiness` are left out.
const ViewSchema kSourceStatus{
    "SourceStatus",
    {str("storeId"), flag("accepted"), str("error", kOpt), rec("status", kSyncStatusView), {"bounds", K::kAny, kOpt},
     rec("readiness", kReadinessView, kOpt)}};
const ViewSchema kAttachmentListView{
    "AttachmentListView", {i64("total"), i64("offset"), recs("items", kAttachmentItemView)}};
const ViewSchema kBuildInfo{"BuildInfo", {str("version"), str("commit"), str("buildDate")}};
const ViewSchema kConversationMatchesView{
    "ConversationMatchesView",
    {str("sourceId"), str("storeId"), flag("ready"), str("keyDefinition"), recs("matches", kConversationMatchView)}};
const ViewSchema kGroupSendersView{
    "GroupSendersView",
    {str("sourceId"), str("storeId"), str("conversationId"), flag("ready"), recs("senders", kGroupSenderView)}};

// Walks the table rather than the input, which is how unknown keys fall away. The first failing
// field's error is passed up unchanged, so a caller gets a whole record or none.
base::Result<base::Json> NormalizeView(const base::Json& value, const ViewSchema& schema) {
  if (!value.is_null() && !value.is_object()) {
    return base::fail(std::string("json: ") + schema.name + ": want an object");
  }
  base::Json out = base::Json::object();
  for (const auto& f : schema.fields) {
    const base::Json* in = value.is_object() ? base::find_member(value, f.name) : nullptr;
    auto v = convert(in, schema, f);
    if (!v) return v;
    // The last test keeps an optional record that was sent even if it normalizes to {}, as a table
    // of only optional fields could. A record that was sent thus stays distinct from an absent
    // one.
    if (f.opt && empty_value(*v) && !(f.kind == K::kRec && in != nullptr && !in->is_null())) continue;
    out[f.name] = std::move(*v);
  }
  return out;
}

base::Json DescribeView(const ViewSchema& schema) {
  base::Json fields = base::Json::object();
  for (const auto& f : schema.fields) fields[f.name] = describe_field(f);
  return {{"kind", "record"}, {"name", schema.name}, {"fields", std::move(fields)}};
}

}  // namespace quornell::mgmt
