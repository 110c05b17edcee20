#include "assistant/internal/contextpack/item_json.h"

#include "assistant/internal/contextpack/media_json.h"

#include <limits>
#include <string>

namespace quornell::contextpack {

namespace {

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Error("contextpack: field \"" + std::string(key) + "\" is not " + std::string(want));
}

}  // namespace

namespace jsonfield {

base::Result<const Json*> Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return base::fail("contextpack: value is not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status Str(const Json& obj, std::string_view key, std::string& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  if (!(*m)->is_string()) return base::fail(TypeError(key, "a string"));
  out = (*m)->get<std::string>();
  return base::ok();
}

base::Status Bool(const Json& obj, std::string_view key, bool& out) {
  std::optional<bool> v;
  if (auto st = OptBool(obj, key, v); !st) return st;
  if (v) out = *v;
  return base::ok();
}

base::Status OptBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  if (!(*m)->is_boolean()) return base::fail(TypeError(key, "a boolean"));
  out = (*m)->get<bool>();
  return base::ok();
}

base::Status Int(const Json& obj, std::string_view key, int64_t& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  const Json& v = **m;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return base::fail(TypeError(key, "a 64-bit integer"));
    }
    out = int64_t(v.get<uint64_t>());
    return base::ok();
  }
  if (!v.is_number_integer()) return base::fail(TypeError(key, "an integer"));
  out = v.get<int64_t>();
  return base::ok();
}

base::Status Time(const Json& obj, std::string_view key, base::Time& out) {
  std::string text;
  if (auto st = Str(obj, key, text); !st) return st;
  auto m = Member(obj, key);
  if (!m || *m == nullptr) return base::ok();
  auto t = base::parse_rfc3339(text);
  if (!t) return base::fail(TypeError(key, "an RFC 3339 time"));
  out = *t;
  return base::ok();
}

base::Status Strings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return base::ok();
  if (!(*m)->is_array()) return base::fail(TypeError(key, "a list"));
  std::vector<std::string> list;
  for (const Json& v : **m) {
    if (!v.is_string()) return base::fail(TypeError(key, "a list of strings"));
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return base::ok();
}

}  // namespace jsonfield

namespace {

using namespace jsonfield;

// Runs each reader in turn; the first failure wins.
template <typename... F>
base::Status All(F&&... steps) {
  base::Status st;
  ((st ? (st = steps(), 0) : 0), ...);
  return st;
}

base::Result<VoiceSummary> DecodeMediaSummary(const Json& v) {
  VoiceSummary s;
  auto st = All([&] { return Str(v, "attachmentRefId", s.attachmentRefId); },
                [&] { return Str(v, "originKind", s.originKind); },
                [&] { return Str(v, "assetKind", s.assetKind); },
                [&] { return Str(v, "sourceRole", s.sourceRole); },
                [&] { return Str(v, "contentState", s.contentState); },
                [&] { return Str(v, "semanticScope", s.semanticScope); },
                [&] { return Str(v, "stateHash", s.stateHash); },
                [&] { return Bool(v, "usable", s.usable); },
                [&] { return DecodeSummaryDetails(v, s); });
  if (!st) return base::fail(st.error());
  return s;
}

base::Result<std::optional<MessageMedia>> DecodeMedia(const Json& item) {
  auto m = Member(item, "media");
  if (!m) return base::fail(m.error());
  if (*m == nullptr) return std::optional<MessageMedia>{};
  const Json& v = **m;
  MessageMedia media;
  int64_t revision = 0;
  auto st = All([&] { return Int(v, "version", media.version); },
                [&] { return Int(v, "evidenceRevision", revision); },
                [&] { return Bool(v, "itemsTruncated", media.itemsTruncated); });
  if (!st) return base::fail(st.error());
  media.evidenceRevision = uint64_t(revision);
  auto list = Member(v, "items");
  if (!list) return base::fail(list.error());
  if (*list != nullptr) {
    if (!(*list)->is_array()) return base::fail(TypeError("items", "a list"));
    for (const Json& s : **list) {
      auto summary = DecodeMediaSummary(s);
      if (!summary) return base::fail(summary.error());
      media.items.push_back(std::move(*summary));
    }
  }
  return std::optional<MessageMedia>(std::move(media));
}

}  // namespace

base::Result<MessageRef> DecodeRef(const Json& value) {
  MessageRef ref;
  auto st = All([&] { return Str(value, "messageIdentityId", ref.messageIdentityId); },
                [&] { return Str(value, "messageVersionId", ref.messageVersionId); },
                [&] { return Str(value, "contentHash", ref.contentHash); });
  if (!st) return base::fail(st.error());
  return ref;
}

base::Result<Item> DecodeItem(const Json& v) {
  Item it;
  auto st = All([&] { return Str(v, "messageKind", it.messageKind); },
                [&] { return Str(v, "displayKind", it.displayKind); },
                [&] { return Str(v, "title", it.title); },
                [&] { return Str(v, "fileName", it.fileName); },
                [&] { return Str(v, "voiceTranscript", it.voiceTranscript); },
                [&] { return Str(v, "conversationKind", it.conversationKind); },
                [&] { return Bool(v, "recalled", it.recalled); },
                [&] { return Bool(v, "mediaEvidenceTruncated", it.mediaEvidenceTruncated); },
                [&] { return Str(v, "conversationId", it.conversationId); },
                [&] { return Time(v, "sentAt", it.sentAt); },
                [&] { return Int(v, "sortSeq", it.sortSeq); },
                [&] { return Str(v, "text", it.text); },
                [&] { return OptBool(v, "fromSelf", it.fromSelf); });
  if (!st) return base::fail(st.error());
  auto media = DecodeMedia(v);
  if (!media) return base::fail(media.error());
  it.media = std::move(*media);
  auto evidence = DecodeMatchedEvidence(v);
  if (!evidence) return base::fail(evidence.error());
  it.matchedEvidence = std::move(*evidence);
  if (auto ref = Member(v, "ref"); !ref) {
    return base::fail(ref.error());
  } else if (*ref != nullptr) {
    auto r = DecodeRef(**ref);
    if (!r) return base::fail(r.error());
    it.ref = std::move(*r);
  }
  if (auto sender = Member(v, "sender"); !sender) {
    return base::fail(sender.error());
  } else if (*sender != nullptr) {
    if (auto s = Str(**sender, "senderName", it.sender.senderName); !s) return base::fail(s.error());
  }
  return it;
}

base::Result<std::vector<Item>> DecodeItems(const Json& result) {
  auto m = Member(result, "items");
  if (!m) return base::fail(m.error());
  std::vector<Item> items;
  if (*m == nullptr) return items;
  if (!(*m)->is_array()) return base::fail(TypeError("items", "a list"));
  for (const Json& v : **m) {
    auto it = DecodeItem(v);
    if (!it) return base::fail(it.error());
    items.push_back(std::move(*it));
  }
  return items;
}

base::Result<ContextResult> DecodeContextResult(const Json& result) {
  ContextResult out;
  auto items = DecodeItems(result);
  if (!items) return base::fail(items.error());
  out.items = std::move(*items);
  auto anchor = Member(result, "anchor");
  if (!anchor) return base::fail(anchor.error());
  if (*anchor != nullptr) {
    auto r = DecodeRef(**anchor);
    if (!r) return base::fail(r.error());
    out.anchor = std::move(*r);
  }
  auto st = All([&] { return OptBool(result, "hasMoreBefore", out.hasMoreBefore); },
                [&] { return OptBool(result, "hasMoreAfter", out.hasMoreAfter); });
  if (!st) return base::fail(st.error());
  return out;
}

base::Result<std::vector<ConversationEntry>> DecodeConversations(const Json& result) {
  auto m = Member(result, "items");
  if (!m) return base::fail(m.error());
  std::vector<ConversationEntry> out;
  if (*m == nullptr) return out;
  if (!(*m)->is_array()) return base::fail(TypeError("items", "a list"));
  for (const Json& v : **m) {
    ConversationEntry e;
    auto st = All([&] { return Str(v, "conversationId", e.conversationId); },
                  [&] { return Str(v, "kind", e.kind); });
    if (!st) return base::fail(st.error());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quornell::contextpack
