#include "assistant/internal/contextpack/agent_reads.h"

#include <map>
#include <optional>
#include <string>

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/certified_session.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

const base::Error ErrMissingAgentInput = base::Error::sentinel("contextpack: missing agent input");

base::Result<InputEvidence> WithAgentReads(const std::optional<InputEvidence>& evidence,
                                           const std::vector<ToolRead>& reads) {
  if (!evidence) return base::fail(ErrMissingAgentInput);
  InputEvidence out = *evidence;
  out.Agent = reads;
  for (const ToolRead& r : reads) out.Voice.insert(out.Voice.end(), r.Voice.begin(), r.Voice.end());
  return out;
}

}  // namespace quornell::contextpack

namespace quornell::contextpack {

namespace {

using OJson = nlohmann::ordered_json;

struct decodedRead {
  bool ok = false;
  OJson meta, data, error, args;
};

base::Result<decodedRead> decodeRead(const ToolRead& read) {
  const OJson& p = read.Payload;
  if (!p.is_object() || !p.contains("ok") || !p["ok"].is_boolean()) return base::fail(ErrInputPending);
  if (!read.Args.is_object()) return base::fail(ErrInputPending);
  decodedRead d;
  d.ok = p["ok"].get<bool>();
  d.args = read.Args;
  if (d.ok) {
    if (!p.contains("meta") || !p.contains("data")) return base::fail(ErrInputPending);
    d.meta = p["meta"];
    d.data = p["data"];
  } else {
    if (!p.contains("error") || !p["error"].is_object()) return base::fail(ErrInputPending);
    const OJson& code = p["error"].value("code", OJson());
    if (!code.is_string() || code.get<std::string>().empty()) return base::fail(ErrInputPending);
    d.error = p["error"];
  }
  return d;
}

std::optional<int64_t> headOf(const OJson& v) {
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<int64_t>();
}

// The message head the read saw; none for two or more source bounds or a bound of another store.
std::optional<int64_t> readHead(const OJson& meta, std::string_view store_id) {
  if (!meta.is_object()) return std::nullopt;
  const OJson bounds = meta.value("sourceBounds", OJson());
  if (bounds.is_null() || (bounds.is_array() && bounds.empty())) {
    return meta.contains("messageHeadCommitSeq") ? headOf(meta["messageHeadCommitSeq"]) : std::nullopt;
  }
  if (!bounds.is_array() || bounds.size() != 1 || !bounds[0].is_object()) return std::nullopt;
  const OJson& b = bounds[0];
  if (b.value("sourceId", OJson()) != "wechat" || b.value("storeId", OJson()) != store_id) return std::nullopt;
  return b.contains("messageHeadCommitSeq") ? headOf(b["messageHeadCommitSeq"]) : std::nullopt;
}

base::Time timeOf(const OJson& v) {
  if (!v.is_string()) return {};
  auto t = base::parse_rfc3339(v.get<std::string>());
  return t ? *t : base::Time{};
}

// Each conversation the read touched with the earliest time it reached into it (zero: unbounded).
std::optional<std::map<std::string, base::Time>> readConversations(const OJson& args, const OJson& data) {
  std::map<std::string, base::Time> out;
  if (args.contains("filters") && args["filters"].is_object()) {
    const OJson& f = args["filters"];
    const base::Time from = timeOf(f.value("sentAtFrom", OJson()));
    const OJson ids = f.value("conversationIds", OJson());
    if (ids.is_array()) {
      for (const OJson& id : ids) {
        if (id.is_string() && !id.get<std::string>().empty()) out.emplace(id.get<std::string>(), from);
      }
    }
  }
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return std::nullopt;
  for (const OJson& item : data["items"]) {
    if (!item.is_object()) return std::nullopt;
    const OJson id = item.value("conversationId", OJson());
    if (!id.is_string() || id.get<std::string>().empty()) continue;
    const base::Time at = timeOf(item.value("sentAt", OJson()));
    auto [it, fresh] = out.emplace(id.get<std::string>(), at);
    if (!fresh && !at.is_zero() && at < it->second) it->second = at;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void strip(OJson& v) {
  static const char* const kDropped[] = {"rank",        "score",       "scores",        "nextCursor",      "senderName",
                                         "citationUri", "displayName", "snapshotToken", "conversationName"};
  if (v.is_object()) {
    for (const char* k : kDropped) v.erase(k);
    for (auto& [k, child] : v.items()) strip(child);
  } else if (v.is_array()) {
    for (OJson& child : v) strip(child);
  }
}

}  // namespace

std::string semanticReadValue(const nlohmann::ordered_json& value) {
  OJson v = value;
  strip(v);
  // nlohmann::json keeps its keys sorted.
  return nlohmann::json::parse(v.dump()).dump();
}

std::string semanticRead(std::string_view raw) {
  OJson v = OJson::parse(raw, nullptr, false);
  if (v.is_discarded()) return {};
  return semanticReadValue(v);
}

base::Status CertifyAgentRead(const base::Context& ctx, dataplanectl::InputGate* gate, const InputEvidence* evidence,
                              const ToolRead& read) {
  base::Result<decodedRead> d = decodeRead(read);
  if (!d) return base::fail(d.error());
  if (!d->ok || read.Name == "get_server_info" || read.Name == "open_snapshot" || read.Name == "close_snapshot") {
    return {};
  }
  if (evidence == nullptr || gate == nullptr) return base::fail(ErrInputPending);
  const std::optional<int64_t> head = readHead(d->meta, evidence->StoreID);
  if (!head) return base::fail(ErrInputPending);
  const auto touched = readConversations(d->args, d->data);
  if (!touched) return base::fail(ErrInputPending);
  for (const auto& [conv, from] : *touched) {
    dataplanectl::InputCheck check = gate->Check(ctx, conv);
    if (!check.supported) return base::fail(ErrInputPending);
    if (!check.reason.empty()) return base::fail(InputReasonError(check.reason));
    if (!check.certificate) return base::fail(ErrInputPending);
    const dataplanectl::ConversationInput& cert = *check.certificate;
    if (cert.account_id != evidence->AccountID || cert.store_id != evidence->StoreID) {
      return base::fail(ErrInputRejected);
    }
    // An unbounded read needs a certificate that nothing precedes its lower bound.
    if (from.is_zero() && !cert.exhausted_before) return base::fail(ErrInputPending);
    if (cert.state != "ready" || (!from.is_zero() && from < cert.lower_bound) || *head < cert.message_commit) {
      return base::fail(ErrInputPending);
    }
  }
  return {};
}

base::Status Assembler::CertifyAgentRead(const base::Context& ctx, const InputEvidence& evidence,
                                         const ToolRead& read) const {
  return contextpack::CertifyAgentRead(ctx, opt_.input, &evidence, read);
}

}  // namespace quornell::contextpack
