/*
 * Pins the canonical bytes of a stored candidate and the rules that accept or refuse one. A golden
 * record and its expected text are compared in both directions, and altered copies of that text
 * must fail to decode. The validity tables take a fresh copy of a valid candidate for each case,
 * apply that case's edit and compare the verdict of validActive, so a failure names one rule. The
 * media cases do the same on a candidate with one dependency, whose digest has to match its media
 * list. The last test calls the field predicates directly.
 */
#include "assistant/internal/draftstate/candidate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/fields.h"
#include "assistant/internal/draftstate/media.h"

namespace quornell::draftstate {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Ref ref(std::string id, base::Time at) {
  return Ref{std::move(id), "v-" + id, "h-" + id, at, false};
}

Candidate golden() {
  Candidate c;
  c.Scope = "s";
  c.ConversationID = "c";
  c.HistoryID = "h";
  c.CandidateID = "k";
  c.ConfigHash = std::string(64, 'a');
  // The text holds <, >, & and U+2028, so the golden bytes also pin the escaping of these
  // characters.
  c.Text = "a<b>&c\u2028d";
  // Nine significant fractional digits must all survive; the expiry below has 500000000 ns, which
  // must shrink to ".5", and the anchor's whole second must get no fraction at all.
  c.CreatedAt = base::Time::from_unix(1700000000, 123456789);
  c.ExpiresAt = base::Time::from_unix(1700003600, 500000000);
  c.Evidence.Anchor = Ref{"i1", "v1", "h1", base::Time::from_unix(1699999990), false};
  // The window is left at 0, which allows exactly one message, and that message has to be the
  // anchor itself.
  c.Evidence.Messages = std::vector<Ref>{c.Evidence.Anchor};
  return c;
}

constexpr const char* kGolden =
    R"({"scope":"s","conversationId":"c","historyId":"h","candidateId":"k",)"
    R"("configHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("text":"a\u003cb\u003e\u0026c\u2028d","createdAt":"2023-11-14T22:13:20.123456789Z",)"
    R"("expiresAt":"2023-11-14T23:13:20.5Z","repliedAt":"0001-01-01T00:00:00Z",)"
    R"("evidence":{"anchor":{"identityId":"i1","versionId":"v1","contentHash":"h1","at":"2023-11-14T22:13:10Z","self":false},)"
    R"("messages":[{"identityId":"i1","versionId":"v1","contentHash":"h1","at":"2023-11-14T22:13:10Z","self":false}],)"
    R"("windowBefore":0}})";

TEST(Candidate, GoldenCanonicalBytes) {
  EXPECT_EQ(Encode(golden()), kGolden);
  auto back = DecodeCandidate(kGolden);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Text, golden().Text);
  EXPECT_EQ(back->CreatedAt, golden().CreatedAt);
  // The year 1 text must come back as the zero time, since validActive accepts a candidate without
  // a replied time only if it is recognised as unset.
  EXPECT_TRUE(back->RepliedAt.is_zero());
  EXPECT_TRUE(validActive(*back));
}

TEST(Candidate, DecodeRefusesAnythingButTheCanonicalBytes) {
  std::string g = kGolden;
  // The searched text must occur in the golden bytes: otherwise find gives npos and replace
  // throws, so a case cannot pass by changing nothing.
  auto replaced = [&](std::string from, std::string to) {
    std::string s = g;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The cases fail at different stages. An extra key is refused by the reader's key list and a
  // quoted number by its type check, while reordered keys or "23:13:20.50Z" decode well and fail
  // only when the re-encoded bytes differ. The empty media list also decodes, but the encoder
  // omits that key for an empty list.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"extra key", replaced(R"("scope":"s",)", R"("scope":"s","extra":1,)")},
      {"reordered keys", replaced(R"("scope":"s","conversationId":"c",)", R"("conversationId":"c","scope":"s",)")},
      {"white space", replaced(R"("scope":"s",)", R"("scope": "s",)")},
      {"trailing newline", g + "\n"},
      {"second value", g + "{}"},
      {"duplicate key", replaced(R"("scope":"s",)", R"("scope":"s","scope":"s",)")},
      {"raw < in text", replaced(R"(a\u003cb)", "a<b")},
      {"trailing zero in time", replaced("23:13:20.5Z", "23:13:20.50Z")},
      {"number as text", replaced(R"("windowBefore":0)", R"("windowBefore":"0")")},
      {"empty media list", replaced(R"("windowBefore":0}})", R"("windowBefore":0},"mediaEvidence":[]})")},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(DecodeCandidate(bytes)) << name;
  // A time in another offset is canonical too (the offset is kept); the stored form is normalised to UTC.
  auto offset = DecodeCandidate(replaced("2023-11-14T23:13:20.5Z", "2023-11-15T07:13:20.5+08:00"));
  ASSERT_TRUE(offset);
  // 07:13:20.5 at +08:00 on the 15th is the same instant as 23:13:20.5Z on the 14th; the decoded
  // time keeps 28800 seconds as its offset, without which re-encoding would give other bytes.
  EXPECT_EQ(offset->ExpiresAt.offset_sec, 8 * 3600);
  Candidate c = golden();
  // Only the offset changes here, not the instant, yet the encoded bytes differ until Normalize
  // brings the time back to UTC.
  c.CreatedAt = c.CreatedAt.in_offset(8 * 3600);
  EXPECT_NE(Encode(c), kGolden);
  EXPECT_EQ(Encode(Normalize(c)), kGolden);
}

// The base of the validity table sits on several limits at once: a life of exactly 24 hours and
// three messages for a window of 2. A case can therefore cross a limit with one small edit.
Candidate valid() {
  base::Time t0 = base::Time::from_unix(1700000000);
  Candidate c;
  c.Scope = "scope";
  c.ConversationID = "conv";
  c.HistoryID = "hist";
  c.CandidateID = "cand";
  // Upper-case digits are used on purpose, because the configuration fingerprint may have either
  // case, unlike the SHA-256 fields.
  c.ConfigHash = std::string(32, 'A') + std::string(32, '0');
  c.Text = "reply";
  c.CreatedAt = t0;
  c.ExpiresAt = t0.add(hours(24));
  c.RepliedAt = t0.add(-seconds(60));
  c.Evidence.WindowBefore = 2;
  // "a" and "b" share one time, so their order rests on the identity ids alone; swapping them or
  // giving both the same id breaks a rule.
  c.Evidence.Messages =
      std::vector<Ref>{ref("a", t0.add(-seconds(30))), ref("b", t0.add(-seconds(30))), ref("c", t0.add(-seconds(1)))};
  // The anchor is copied from the list because it must equal one message in every field; an edit
  // to that message has to be repeated here.
  c.Evidence.Anchor = (*c.Evidence.Messages)[2];
  return c;
}

MediaDependencyV1 dependency(std::string scope) {
  MediaDependencyV1 d;
  d.Scope = std::move(scope);
  d.SourceID = d.StoreID = d.AccountID = d.ConversationID = "x";
  d.MessageIdentityID = d.MessageVersionID = "m";
  // Lower-case hexadecimal, 64 digits long, as ValidSHA256 demands.
  d.MessageContentHash = d.StateHash = std::string(64, 'e');
  d.Disposition = "unknown";
  d.Coverage = "none";
  return d;
}

Candidate withMedia() {
  Candidate c = valid();
  c.MediaContractVersion = 1;
  c.MediaEvidence = {dependency("scope")};
  c.MediaDependencyCount = 1;
  // The digest is taken after the list is filled, since it covers the list's content; the count
  // and the digest must both be set again if a dependency is added.
  c.MediaDependencyDigest = VoiceDependencyDigest(c.MediaEvidence);
  c.RecoverySaveToken = std::string(64, '5');
  return c;
}

TEST(Candidate, ValidityTable) {
  struct Case {
    const char* name;
    // Edits the candidate in place, after valid() or withMedia() has built it and before the
    // check.
    std::function<void(Candidate&)> edit;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", [](Candidate&) {}, true},
      {"blank scope", [](Candidate& c) { c.Scope = "  "; }, false},
      {"candidate id of 129", [](Candidate& c) { c.CandidateID = std::string(129, 'k'); }, false},
      {"candidate id of 128", [](Candidate& c) { c.CandidateID = std::string(128, 'k'); }, true},
      {"history id with CR", [](Candidate& c) { c.HistoryID = "a\rb"; }, false},
      {"empty text", [](Candidate& c) { c.Text.clear(); }, false},
      {"text of 4000 runes", [](Candidate& c) { c.Text = std::string(4000, 'x'); }, true},
      {"text of 4001 runes", [](Candidate& c) { c.Text = std::string(4001, 'x'); }, false},
      {"text with NUL", [](Candidate& c) { c.Text = std::string("a\0b", 3); }, false},
      {"text invalid UTF-8", [](Candidate& c) { c.Text = "\xff"; }, false},
      {"life of 24 h", [](Candidate& c) { c.ExpiresAt = c.CreatedAt.add(hours(24)); }, true},
      {"life of 24 h + 1 ns", [](Candidate& c) { c.ExpiresAt = c.CreatedAt.add(hours(24) + nanoseconds(1)); }, false},
      {"expiry at creation", [](Candidate& c) { c.ExpiresAt = c.CreatedAt; }, false},
      {"replied after creation", [](Candidate& c) { c.RepliedAt = c.CreatedAt.add(seconds(1)); }, false},
      {"no replied time", [](Candidate& c) { c.RepliedAt = base::Time::zero(); }, true},
      {"config hash of 63", [](Candidate& c) { c.ConfigHash.pop_back(); }, false},
      {"config hash not hex", [](Candidate& c) { c.ConfigHash[0] = 'g'; }, false},
      {"window 101", [](Candidate& c) { c.Evidence.WindowBefore = 101; }, false},
      {"more messages than window+1", [](Candidate& c) { c.Evidence.WindowBefore = 1; }, false},
      {"no messages", [](Candidate& c) { c.Evidence.Messages = std::vector<Ref>{}; }, false},
      {"anchor not among messages", [](Candidate& c) { c.Evidence.Anchor.Self = true; }, false},
      {"identity twice", [](Candidate& c) { (*c.Evidence.Messages)[1].IdentityID = "a"; }, false},
      {"equal times descending ids",
       [](Candidate& c) { std::swap((*c.Evidence.Messages)[0], (*c.Evidence.Messages)[1]); }, false},
      {"message after creation",
       [](Candidate& c) {
         (*c.Evidence.Messages)[2].At = c.CreatedAt.add(seconds(1));
         // The anchor follows the changed message, so the case fails for the time after creation
         // and not for an anchor missing from the list.
         c.Evidence.Anchor = (*c.Evidence.Messages)[2];
       },
       false},
      {"save token not hex", [](Candidate& c) { c.RecoverySaveToken = "token"; }, false},
      {"version 0 with a count", [](Candidate& c) { c.MediaDependencyCount = 1; }, false},
      {"version 2", [](Candidate& c) { c.MediaContractVersion = 2; }, false},
  };
  for (const auto& c : cases) {
    // A new candidate for each case keeps one edit from leaking into the next.
    Candidate cand = valid();
    c.edit(cand);
    EXPECT_EQ(validActive(cand), c.valid) << c.name;
  }

  const std::vector<Case> media = {
      {"media header", [](Candidate&) {}, true},
      {"count differs", [](Candidate& c) { c.MediaDependencyCount = 2; }, false},
      {"digest differs", [](Candidate& c) { c.MediaDependencyDigest = std::string(64, '0'); }, false},
      {"dependency of another scope",
       [](Candidate& c) {
         c.MediaEvidence = {dependency("other")};
         // The digest is recomputed for the foreign dependency, which leaves the scope as the only
         // thing wrong.
         c.MediaDependencyDigest = VoiceDependencyDigest(c.MediaEvidence);
       },
       false},
  };
  for (const auto& c : media) {
    Candidate cand = withMedia();
    c.edit(cand);
    EXPECT_EQ(validActive(cand), c.valid) << c.name;
  }
}

TEST(Candidate, MediaCandidateRoundTripsAndKeepsItsDigest) {
  // Normalising first gives the form that is stored; the bytes and the digest must then survive
  // decoding unchanged.
  Candidate c = Normalize(withMedia());
  std::string bytes = Encode(c);
  auto back = DecodeCandidate(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(validActive(*back));
  EXPECT_EQ(Encode(*back), bytes);
  EXPECT_EQ(VoiceDependencyDigest(back->MediaEvidence), c.MediaDependencyDigest);
}

TEST(Fields, Rules) {
  EXPECT_TRUE(ValidSHA256(std::string(64, 'f')));
  EXPECT_FALSE(ValidSHA256(std::string(64, 'F')));
  EXPECT_FALSE(ValidSHA256(std::string(65, 'f')));
  // Four-byte characters: 128 of them (512 bytes) pass with 128; 129 do not.
  std::string four;
  // 128 characters of four bytes make 512 bytes, which meets the byte limit of 4·128 and the code
  // point limit together.
  for (int i = 0; i < 128; ++i) four += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(mediaID(four, 128));
  EXPECT_FALSE(mediaID(four + "a", 128));
  EXPECT_FALSE(mediaID("", 128));
  // A lone lead byte without its continuation byte is not valid UTF-8.
  EXPECT_FALSE(mediaID("\xC3", 128));
  // The length is passed explicitly, as the constructor from a plain literal would stop at the NUL
  // and test just "a".
  EXPECT_FALSE(mediaID(std::string("a\0", 2), 128));
  EXPECT_FALSE(activeField("\xE3\x80\x80", 8));  // an ideographic space is white space
  // The Unix epoch is an ordinary set time; the zero time lies in year 1.
  EXPECT_TRUE(activeTime(base::Time::from_unix(0)));
  EXPECT_FALSE(activeTime(base::Time::zero()));
  EXPECT_FALSE(activeTime(base::Time::from_unix(253402300800LL)));  // year 10000
}

}  // namespace
}  // namespace quornell::draftstate
