/*
 * Decodes data service results held as JSON into message items, refs, context results and
 * conversation entries, and turns wrong shapes into errors. Null and absent members are treated
 * alike: the target keeps the value it had. The item decoders are templates over a const or a
 * mutable document, so one body either copies strings or moves them out. An item is scanned once
 * for its known keys, the simple readers then run in order, and media, evidence, ref and sender
 * follow. The first failure ends the decoding, and the caller gets the error instead of a partial
 * result.
 */
#include "assistant/internal/contextpack/item_json.h"

#include "assistant/internal/contextpack/media_json.h"

#include <array>
#include <limits>
#include <string>
#include <type_traits>

namespace quornell::contextpack {

namespace {

// Names the field and the expected shape but leaves out the value found, as in: field "sentAt" is
// not an RFC 3339 time.
base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Error("contextpack: field \"" + std::string(key) + "\" is not " + std::string(want));
}

// The decoders below read a const document, or a document of their own (J = Json) from which they take
// the strings instead of copying them.
template <typename J>
base::Result<J*> MemberOf(J& obj, std::string_view key) {
  // There are three outcomes: an error when obj is not an object, nullptr when the key is absent
  // or null, and otherwise a pointer into obj, which holds only while obj lives and its members
  // are not rearranged.
  if (!obj.is_object()) return base::fail("contextpack: value is not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

namespace jsonfield {

base::Result<const Json*> Member(const Json& obj, std::string_view key) { return MemberOf(obj, key); }

}  // namespace jsonfield

namespace {

// The readers below take the member already looked up (nullptr: absent or null).
template <typename J>
base::Status StrAt(J* m, std::string_view key, std::string& out) {
  if (m == nullptr) return base::ok();
  if (!m->is_string()) return base::fail(TypeError(key, "a string"));
  // A mutable document gives up its string here, so the same member must not be read from it a
  // second time. A const document is copied from and stays whole.
  if constexpr (std::is_const_v<J>) {
    out = m->template get_ref<const std::string&>();
  } else {
    out = std::move(m->template get_ref<std::string&>());
  }
  return base::ok();
}

base::Status OptBoolAt(const Json* m, std::string_view key, std::optional<bool>& out) {
  if (m == nullptr) return base::ok();
  if (!m->is_boolean()) return base::fail(TypeError(key, "a boolean"));
  out = m->get<bool>();
  return base::ok();
}

base::Status BoolAt(const Json* m, std::string_view key, bool& out) {
  // Read through an optional so that an absent member leaves out at its default instead of forcing
  // it to false.
  std::optional<bool> v;
  if (auto st = OptBoolAt(m, key, v); !st) return st;
  if (v) out = *v;
  return base::ok();
}

base::Status IntAt(const Json* m, std::string_view key, int64_t& out) {
  if (m == nullptr) return base::ok();
  const Json& v = *m;
  // Tested first because the JSON library also counts unsigned values as integers, and a plain
  // conversion would turn a large one negative. 9223372036854775807 is accepted and
  // 9223372036854775808 is refused.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return base::fail(TypeError(key, "a 64-bit integer"));
    }
    out = int64_t(v.get<uint64_t>());
    return base::ok();
  }
  // A number written with a fraction or an exponent is held as floating point and is refused, even
  // 1.0.
  if (!v.is_number_integer()) return base::fail(TypeError(key, "an integer"));
  out = v.get<int64_t>();
  return base::ok();
}

base::Status TimeAt(const Json* m, std::string_view key, base::Time& out) {
  if (m == nullptr) return base::ok();
  if (!m->is_string()) return base::fail(TypeError(key, "a string"));
  auto t = base::parse_rfc3339(m->get_ref<const std::string&>());
  // A text that does not parse is an error, so it cannot be mistaken for an absent time, which
  // leaves out unchanged.
  if (!t) return base::fail(TypeError(key, "an RFC 3339 time"));
  out = *t;
  return base::ok();
}

// Finds the members named in `keys` in one pass over `obj`, which must be an object (an object never holds
// a key twice). A null member counts as absent.
template <typename J, size_t N>
std::array<J*, N> Pick(J& obj, const std::array<std::string_view, N>& keys) {
  using Members = std::conditional_t<std::is_const_v<J>, const Json::object_t, Json::object_t>;
  // The slots start as nullptr and at[i] belongs to keys[i], so callers read the result by the
  // position of the key. Members with other names are passed over.
  std::array<J*, N> at{};
  for (auto& [key, value] : obj.template get_ref<Members&>()) {
    std::string_view k = key;
    for (size_t i = 0; i < N; ++i) {
      if (k == keys[i]) {
        if (!value.is_null()) at[i] = &value;
        break;
      }
    }
  }
  return at;
}

}  // namespace

namespace jsonfield {

// The document is const on this path, so the string is copied. Moving happens only where StrAt is
// given a mutable member.
base::Status Str(const Json& obj, std::string_view key, std::string& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  return StrAt(*m, key, out);
}

base::Status Bool(const Json& obj, std::string_view key, bool& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  return BoolAt(*m, key, out);
}

base::Status OptBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  return OptBoolAt(*m, key, out);
}

base::Status Int(const Json& obj, std::string_view key, int64_t& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  return IntAt(*m, key, out);
}

base::Status Time(const Json& obj, std::string_view key, base::Time& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  return TimeAt(*m, key, out);
}

base::Status Strings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto m = Member(obj, key);
  if (!m) return base::fail(m.error());
  // An absent list leaves out untouched, whereas an empty one replaces it with an empty list.
  if (*m == nullptr) return base::ok();
  if (!(*m)->is_array()) return base::fail(TypeError(key, "a list"));
  // Collected aside, so that a bad element halfway through leaves out as it was.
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
  // A fresh status counts as success, which lets the fold enter its first step. Once a step fails
  // the rest are not run, so targets filled earlier stay filled and the caller must drop them.
  base::Status st;
  ((st ? (st = steps(), 0) : 0), ...);
  return st;
}

base::Result<VoiceSummary> DecodeMediaSummary(const Json& v) {
  VoiceSummary s;
  // A value that is not an object is caught by the first reader. The details come last and are
  // read only once the plain members have decoded.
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
  // Absent media and an empty media object differ: the first gives nullopt, while {} gives a
  // record with version 0 and no items.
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
      // One bad summary fails the whole media, and with it the item and the list that holds the
      // item.
      if (!summary) return base::fail(summary.error());
      media.items.push_back(std::move(*summary));
    }
  }
  return std::optional<MessageMedia>(std::move(media));
}

template <typename J>
base::Status DecodeRefInto(J& value, MessageRef& ref) {
  // This check has to come before Pick, which takes the member map directly and would throw on a
  // value of another type.
  if (!value.is_object()) return base::fail("contextpack: value is not an object");
  static constexpr std::array<std::string_view, 3> kKeys = {"messageIdentityId", "messageVersionId", "contentHash"};
  auto at = Pick(value, kKeys);
  // A missing member leaves an empty string, so a ref without some of its parts still decodes.
  // Judging that is up to the caller.
  return All([&] { return StrAt(at[0], kKeys[0], ref.messageIdentityId); },
             [&] { return StrAt(at[1], kKeys[1], ref.messageVersionId); },
             [&] { return StrAt(at[2], kKeys[2], ref.contentHash); });
}

template <typename J>
base::Result<MessageRef> DecodeRefOf(J& value) {
  MessageRef ref;
  if (auto st = DecodeRefInto(value, ref); !st) return base::fail(st.error());
  return ref;
}

// The values index both kItemKeyNames and the array that Pick fills, so the two lists must keep
// the same order: kRecalled is 6, and so is the place of "recalled". A new key goes in before
// kItemKeys, which is the count, and at the same place among the names.
enum ItemKey : size_t {
  kMessageKind, kDisplayKind, kTitle, kFileName, kVoiceTranscript, kConversationKind, kRecalled,
  kMediaEvidenceTruncated, kConversationId, kSentAt, kSortSeq, kText, kFromSelf, kMedia, kMatchedEvidence,
  kRef, kSender, kItemKeys
};
constexpr std::array<std::string_view, kItemKeys> kItemKeyNames = {
    "messageKind", "displayKind", "title", "fileName", "voiceTranscript", "conversationKind", "recalled",
    "mediaEvidenceTruncated", "conversationId", "sentAt", "sortSeq", "text", "fromSelf", "media",
    "matchedEvidence", "ref", "sender"};

// Decodes into `it`, a fresh Item (so a list can be filled in place).
template <typename J>
base::Status DecodeItemInto(J& v, Item& it) {
  if (!v.is_object()) return base::fail("contextpack: value is not an object");
  // These pointers stay good for the whole function, because strings are moved out of v but no
  // member is added or removed.
  auto at = Pick(v, kItemKeyNames);
  // Makes a reader that All runs later. The key is captured by value, since the parameter ends
  // with this call, while at and the item's member are captured by reference, since both outlive
  // the reader.
  auto str = [&](ItemKey k, std::string& out) { return [&at, k, &out] { return StrAt(at[k], kItemKeyNames[k], out); }; };
  auto st = All(str(kMessageKind, it.messageKind), str(kDisplayKind, it.displayKind), str(kTitle, it.title),
                str(kFileName, it.fileName), str(kVoiceTranscript, it.voiceTranscript),
                str(kConversationKind, it.conversationKind),
                [&] { return BoolAt(at[kRecalled], kItemKeyNames[kRecalled], it.recalled); },
                [&] {
                  return BoolAt(at[kMediaEvidenceTruncated], kItemKeyNames[kMediaEvidenceTruncated],
                                it.mediaEvidenceTruncated);
                },
                str(kConversationId, it.conversationId),
                [&] { return TimeAt(at[kSentAt], kItemKeyNames[kSentAt], it.sentAt); },
                [&] { return IntAt(at[kSortSeq], kItemKeyNames[kSortSeq], it.sortSeq); }, str(kText, it.text),
                [&] { return OptBoolAt(at[kFromSelf], kItemKeyNames[kFromSelf], it.fromSelf); });
  if (!st) return st;
  if (at[kMedia] != nullptr) {
    // Takes the whole item because DecodeMedia looks up the key itself. The moves above emptied
    // top-level strings only, so the nested media is still intact.
    auto media = DecodeMedia(v);
    if (!media) return base::fail(media.error());
    it.media = std::move(*media);
  }
  if (at[kMatchedEvidence] != nullptr) {
    auto evidence = DecodeMatchedEvidence(v);
    if (!evidence) return base::fail(evidence.error());
    it.matchedEvidence = std::move(*evidence);
  }
  if (at[kRef] != nullptr) {
    // An item without a ref is accepted with three empty strings, but a ref that is present and
    // not an object fails the item.
    if (auto st = DecodeRefInto(*at[kRef], it.ref); !st) return st;
  }
  // A sender without a name is accepted and leaves senderName empty. A sender that is not an
  // object fails in MemberOf.
  if (J* sender = at[kSender]; sender != nullptr) {
    auto name = MemberOf(*sender, "senderName");
    if (!name) return base::fail(name.error());
    if (auto s = StrAt(*name, "senderName", it.sender.senderName); !s) return s;
  }
  return base::ok();
}

template <typename J>
base::Result<Item> DecodeItemOf(J& v) {
  Item it;
  if (auto st = DecodeItemInto(v, it); !st) return base::fail(st.error());
  return it;
}

template <typename J>
base::Result<std::vector<Item>> DecodeItemsOf(J& result) {
  auto m = MemberOf(result, "items");
  if (!m) return base::fail(m.error());
  std::vector<Item> items;
  // A result without items is an empty list and not an error.
  if (*m == nullptr) return items;
  if (!(*m)->is_array()) return base::fail(TypeError("items", "a list"));
  items.reserve((*m)->size());
  for (J& v : **m) {
    // Filling the new element in place, after the reserve above, spares a move for each item. One
    // bad item drops the whole list, so the caller sees all of the items or an error.
    if (auto st = DecodeItemInto(v, items.emplace_back()); !st) return base::fail(st.error());
  }
  return items;
}

template <typename J>
base::Result<ContextResult> DecodeContextResultOf(J& result) {
  ContextResult out;
  // With a mutable document this empties strings inside the items. The anchor and the flags are
  // separate members and can still be read below.
  auto items = DecodeItemsOf(result);
  if (!items) return base::fail(items.error());
  out.items = std::move(*items);
  auto anchor = MemberOf(result, "anchor");
  if (!anchor) return base::fail(anchor.error());
  // Without an anchor, out.anchor keeps its default and decoding goes on.
  if (*anchor != nullptr) {
    auto r = DecodeRefOf(**anchor);
    if (!r) return base::fail(r.error());
    out.anchor = std::move(*r);
  }
  // The flags stay optional so that a missing one can be told from false.
  auto st = All([&] { return OptBool(result, "hasMoreBefore", out.hasMoreBefore); },
                [&] { return OptBool(result, "hasMoreAfter", out.hasMoreAfter); });
  if (!st) return base::fail(st.error());
  return out;
}

}  // namespace

base::Result<MessageRef> DecodeRef(const Json& value) { return DecodeRefOf(value); }
base::Result<Item> DecodeItem(const Json& value) { return DecodeItemOf(value); }
// A named rvalue reference is an lvalue, so J becomes Json here and the strings are moved out,
// where the const overload above copies them. After the call the caller must not rely on the
// strings in its document, even if decoding failed.
base::Result<Item> DecodeItem(Json&& value) { return DecodeItemOf(value); }
base::Result<std::vector<Item>> DecodeItems(const Json& result) { return DecodeItemsOf(result); }
base::Result<std::vector<Item>> DecodeItems(Json&& result) { return DecodeItemsOf(result); }
base::Result<ContextResult> DecodeContextResult(const Json& result) { return DecodeContextResultOf(result); }
base::Result<ContextResult> DecodeContextResult(Json&& result) { return DecodeContextResultOf(result); }

base::Result<std::vector<ConversationEntry>> DecodeConversations(const Json& result) {
  auto m = Member(result, "items");
  if (!m) return base::fail(m.error());
  std::vector<ConversationEntry> out;
  if (*m == nullptr) return out;
  if (!(*m)->is_array()) return base::fail(TypeError("items", "a list"));
  for (const Json& v : **m) {
    ConversationEntry e;
    // An entry that lacks its id or kind is still listed with that member at its default, but an
    // entry that is not an object fails the whole result.
    auto st = All([&] { return Str(v, "conversationId", e.conversationId); },
                  [&] { return Str(v, "kind", e.kind); });
    if (!st) return base::fail(st.error());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quornell::contextpack
