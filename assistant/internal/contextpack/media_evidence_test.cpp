/*
 * Checks how recognised voice and image text gets from a message's media into a pack, both through
 * the whole assembly and through the single rules beneath it. The builders start from one summary,
 * derive evidence that agrees with it and wrap both in an item; a test then alters the part it
 * wants judged. The fixture supplies a configuration with audio and image text switched on and a
 * conversation input for the same conversation as the items. Its helper turns items into pending
 * lines before it runs the assembly. A value changed in one builder has to be changed in the
 * others too, or the unaltered cases stop passing.
 */
#include "assistant/internal/contextpack/media_evidence.h"

#include <gtest/gtest.h>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "shared/base/digest.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::contextpack {
namespace {

// The character has to be a lower-case hex digit, as 'a', 'd' and 'e' are, or the result is not a
// valid wire digest.
std::string Wire(char c) { return "sha256:" + std::string(64, c); }
std::string MediaWireOf(std::string_view text) { return "sha256:" + base::sha256_hex(text); }
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The usable baseline. Its limitations stay unset rather than empty, a difference the fragment
// rules act on.
VoiceSummary VoiceSum() {
  VoiceSummary s;
  s.attachmentRefId = "a1";
  s.originKind = "voice";
  s.assetKind = "audio";
  s.sourceRole = "original";
  s.extractionId = "x1";
  s.definitionHash = Wire('d');
  s.contentState = "readable";
  s.semanticScope = "transcript_only";
  s.stateHash = Wire('e');
  s.usable = true;
  // 5000 ms of audio, 2 of 2 units processed, nothing omitted.
  s.coverage = AudioCoverage{5000, 2, 2, {}};
  return s;
}

VoiceSummary ImageSum(const std::string& role = "original", const std::string& completeness = "complete") {
  VoiceSummary s = VoiceSum();
  s.originKind = "image";
  s.assetKind = "image";
  s.sourceRole = role;
  s.semanticScope = "text_only";
  // An image carries its counts in imageCoverage, so the audio coverage inherited from the voice
  // baseline has to go.
  s.coverage.reset();
  s.imageCoverage = ImageCoverage{2, 800, 600, 1, "ocr-1"};
  s.completeness = completeness;
  s.limitations = std::vector<std::string>{"text_only"};
  // Only the preview role brings its own limitation. "quality_unknown" gets none here, and the
  // case of that name below relies on it.
  if (role == "preview") s.limitations->push_back("preview");
  return s;
}

// One whole unit of recognised text of the summary's attachment.
VoiceEvidence Unit(const VoiceSummary& s, int64_t index, const std::string& text) {
  VoiceEvidence e;
  const bool image = s.assetKind == "image";
  e.kind = image ? "image_ocr" : "voice_transcript";
  e.assetKind = s.assetKind;
  e.sourceRole = s.sourceRole;
  e.originKind = s.originKind;
  e.semanticScope = s.semanticScope;
  e.contentState = s.contentState;
  e.attachmentRefId = s.attachmentRefId;
  // The summary must have an extraction id and a definition hash, because both are dereferenced
  // without a check.
  e.extractionId = *s.extractionId;
  e.extractionDefinitionHash = *s.definitionHash;
  e.unitIndex = index;
  e.unitKind = image ? "ocr_line" : "audio_transcript";
  e.text = text;
  e.textHash = MediaWireOf(text);
  // For a whole unit both digests are the same. A slice changes only this one; textHash stays the
  // digest of the full unit.
  e.releasedTextHash = MediaWireOf(text);
  e.stateHash = s.stateHash;
  // Has to equal the 7 in MediaItem's media and the 7 the tests pass to fragment; evidence of
  // revision 8 is refused.
  e.evidenceRevision = 7;
  e.byteStart = 0;
  // Ranges count bytes while the budget counts characters: "明天见" ends at byte 9 but has 3
  // characters.
  e.byteEnd = int64_t(text.size());
  e.totalBytes = int64_t(text.size());
  if (image) {
    e.imageLocator = draftstate::ImageLocatorV1{std::vector<int64_t>{0, 0, 1000, 0, 1000, 1000, 0, 1000}, 1, {}, ""};
    e.imageCoverage = s.imageCoverage;
  } else {
    e.audioLocator = EvidenceAudioLocator{"whole_audio", 5000, {}, {}};
    e.coverage = s.coverage;
  }
  e.limitations = s.limitations;
  e.selected = true;
  e.usable = true;
  return e;
}

Item MediaItem(const std::string& id, const VoiceSummary& s, std::vector<VoiceEvidence> evidence) {
  Item it;
  it.messageKind = s.assetKind == "image" ? "image" : "voice";
  it.conversationId = "c1";
  it.conversationKind = "direct";
  // The version is derived from the id, so item "v1" has version "v1-v1", as the expected citation
  // shows.
  it.ref = {id, id + "-v1", MediaWireOf(id)};
  it.fromSelf = false;
  it.media = MessageMedia{1, 7, {s}, false};
  it.matchedEvidence = std::move(evidence);
  return it;
}

class MediaTest : public ::testing::Test {
 protected:
  MediaTest() {
    store_ = std::move(config::Store::Open(dir_.file("config.json")).store);
    auto r = store_->Update([](config::Config& c) {
      c.media.audio = true;
      c.media.image_ocr = true;
      return base::ok();
    });
    EXPECT_TRUE(r.status) << r.status.error().message();
    cert_.source_id = "wechat";
    cert_.store_id = "store-1";
    cert_.account_id = "acct-1";
    cert_.conversation_id = "c1";
  }

  // A pack whose pending lines are the items (non-text), assembled under `max_chars`.
  Pack Assemble(const std::vector<Item>& items, int64_t max_chars = 20000, std::string profile_text = "") {
    // MediaInput takes a pointer to the items, so they are kept in the fixture; each call replaces
    // those of the call before.
    items_ = items;
    Pack pack;
    // Profile text counts towards the pack's characters: 10 characters under a maximum of 10 leave
    // a budget of 0.
    pack.Profile.relation = profile_text;
    // The line starts with just an id and the non-text flag, so the id is what ties it to its
    // item.
    for (const Item& it : items) pack.Pending.push_back(Line{.ID = it.ref.messageIdentityId, .NonText = true});
    assembleVoice(MediaInput{store_.get(), "root/wechat/store-1", &cert_, &items_}, pack, max_chars);
    return pack;
  }

  // Declared before store_, so the directory exists when the store opens its file and is removed
  // only after the store is destroyed.
  testsupport::TempDir dir_{"media-config-"};
  std::unique_ptr<config::Store> store_;
  dataplanectl::ConversationInput cert_;
  std::vector<Item> items_;
};

TEST_F(MediaTest, VoiceReleaseHonoursTheBudgetPerAttachmentAndInTotal) {
  VoiceSummary s = VoiceSum();
  s.coverage = AudioCoverage{5000, 1, 1, {}};
  // Each character takes 3 bytes, so the unit has 15000 bytes. The share of 4000 characters cuts
  // it at byte 12000, which is the end in the citation; that number is not the pack's total.
  std::string long_text = Repeat("语", 5000);
  Pack pack = Assemble({MediaItem("v1", s, {Unit(s, 0, long_text)})});
  ASSERT_EQ(pack.voice.size(), 1u);
  const draftstate::MediaDependencyV1& dep = pack.voice[0];
  EXPECT_EQ(dep.Disposition, "used");
  // Partial although the summary says 1 of 1 units were processed: the cut alone makes it so.
  EXPECT_EQ(dep.Coverage, "partial");
  EXPECT_EQ(dep.Limitations, (std::vector<std::string>{"budget_limited"}));
  ASSERT_TRUE(dep.Fragments && dep.Fragments->size() == 1);
  std::string cut = Repeat("语", 4000);
  EXPECT_EQ((*dep.Fragments)[0].EndByte, int64_t(cut.size()));
  EXPECT_EQ((*dep.Fragments)[0].ReleasedTextHash, base::sha256_hex(cut));
  // The record keeps the digest of the uncut unit beside that of the released part, and the
  // citation's h uses the uncut one.
  EXPECT_EQ((*dep.Fragments)[0].TextHash, base::sha256_hex(long_text));
  ASSERT_TRUE(pack.Pending[0].Voice);
  EXPECT_EQ(pack.Pending[0].Voice->Texts, std::vector<std::string>{cut});
  EXPECT_EQ(pack.Pending[0].Voice->Citations.at(0),
            "quornell://message/v1/version/v1-v1/attachment/a1/extraction/x1/unit/0?start=0&end=12000&h=sha256:" +
                base::sha256_hex(long_text));
  EXPECT_FALSE(pack.Pending[0].VoicePending);
  EXPECT_EQ(pack.voiceBudget->left, kVoiceReleaseTotal - 4000);
  // Once this is set, the share per attachment no longer limits later takes.
  EXPECT_TRUE(pack.voiceBudget->initialComplete);

  // Two units of 3000 on one attachment: 3000, then the 1000 left of its share.
  VoiceSummary two = VoiceSum();
  Pack split = Assemble({MediaItem("v2", two, {Unit(two, 0, Repeat("a", 3000)), Unit(two, 1, Repeat("b", 3000))})});
  ASSERT_TRUE(split.Pending[0].Voice);
  ASSERT_EQ(split.Pending[0].Voice->Texts.size(), 2u);
  EXPECT_EQ(split.Pending[0].Voice->Texts[0].size(), 3000u);
  EXPECT_EQ(split.Pending[0].Voice->Texts[1], Repeat("b", 1000));
  EXPECT_EQ(split.voice[0].Limitations, (std::vector<std::string>{"budget_limited"}));

  // A pack already at its maximum characters has no budget: recorded, waiting for voice.
  Pack full = Assemble({MediaItem("v3", two, {Unit(two, 0, "hello")})}, 10, "0123456789");
  ASSERT_EQ(full.voice.size(), 1u);
  EXPECT_EQ(full.voice[0].Disposition, "budget_limited");
  EXPECT_EQ(full.voice[0].Limitations, (std::vector<std::string>{"budget_limited"}));
  EXPECT_TRUE(full.Pending[0].VoicePending);
}

TEST_F(MediaTest, VoiceFragmentRules) {
  VoiceSummary s = VoiceSum();
  std::string text = "明天见";
  // Each case starts from a fresh valid unit, so the change it makes is the only reason for a
  // refusal.
  auto with = [&](auto change) {
    VoiceEvidence e = Unit(s, 0, text);
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    VoiceEvidence e;
    bool ok;
  } cases[] = {
      {"whole unit", Unit(s, 0, text), true},
      {"both byte-range pairs", with([](VoiceEvidence& e) { e.startByte = 0; }), false},
      {"older names alone",
       with([](VoiceEvidence& e) {
         // The range moves to the other pair of names and the first pair is cleared, since
         // evidence with members of both pairs set is refused.
         e.startByte = e.byteStart;
         e.endByte = e.byteEnd;
         e.byteStart.reset();
         e.byteEnd.reset();
       }),
       true},
      {"whole text flagged truncated", with([](VoiceEvidence& e) { e.textTruncated = true; }), false},
      {"a slice not flagged",
       with([&](VoiceEvidence& e) {
         // The slice is 6 of 9 bytes and its digest and end agree with it, so only the missing
         // truncation flag refuses it.
         e.text = "明天";
         e.releasedTextHash = MediaWireOf("明天");
         e.byteEnd = 6;
       }),
       false},
      {"a flagged slice",
       with([&](VoiceEvidence& e) {
         e.text = "明天";
         e.releasedTextHash = MediaWireOf("明天");
         e.byteEnd = 6;
         e.textTruncated = true;
       }),
       true},
      {"released digest off", with([](VoiceEvidence& e) { e.releasedTextHash = Wire('a'); }), false},
      {"another revision", with([](VoiceEvidence& e) { e.evidenceRevision = 8; }), false},
      {"segment inside the audio",
       with([](VoiceEvidence& e) {
         e.unitKind = "audio_segment";
         // 1200 to 3400 lies within the 5000 ms; the next case ends at 5001, one past the audio.
         e.audioLocator = {"audio_segment", 5000, 1200, 3400};
       }),
       true},
      {"segment past the end",
       with([](VoiceEvidence& e) {
         e.unitKind = "audio_segment";
         e.audioLocator = {"audio_segment", 5000, 1200, 5001};
       }),
       false},
      {"limitations absent against empty", with([](VoiceEvidence& e) { e.limitations = std::vector<std::string>{}; }),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(fragment(c.e, 7, s).has_value(), c.ok) << c.name;
  // Index 8 is "segment inside the audio"; a case inserted before it shifts the index.
  auto seg = fragment(cases[8].e, 7, s);
  ASSERT_TRUE(seg);
  // The fragment names the kind differently from the evidence, which says "audio_segment".
  EXPECT_EQ(seg->AudioLocator.Kind, "exact_audio_segment");
  EXPECT_EQ(seg->AudioLocator.StartMillis, 1200);
}

TEST_F(MediaTest, TakeNeverChargesABlankCut) {
  VoiceRelease budget;
  // Two characters cover just the two leading spaces of "  xy". The blank cut is dropped and the
  // balance stays at 2.
  budget.left = 2;
  Taken t = take(budget, "a1", "  xy");
  EXPECT_EQ(t.text, "");
  EXPECT_TRUE(t.limited);
  EXPECT_EQ(budget.left, 2);
  budget.initialComplete = true;
  budget.left = 5000;
  // The attachment has used its whole first share of 4000, yet 3 more characters pass because the
  // total still has 5000.
  budget.assets["a1"] = 4000;
  EXPECT_EQ(take(budget, "a1", "abc").text, "abc") << "after the first assembly only the total counts";
}

TEST_F(MediaTest, ImageSummaryRules) {
  auto item = [](VoiceSummary s) { return MediaItem("i1", s, {}); };
  // The default argument is evaluated at each call, so no case sees another's change.
  auto changed = [](auto change, VoiceSummary s = ImageSum()) {
    change(s);
    return s;
  };
  // The two wide sizes sit on either side of the area limit: 12000 x 1667 is 20,004,000 pixels and
  // refused, 12000 x 1666 is 19,992,000 and accepted.
  struct Case {
    const char* name;
    VoiceSummary s;
    bool ok;
  } cases[] = {
      {"original, complete", ImageSum(), true},
      {"12000 x 1667", changed([](VoiceSummary& s) { s.imageCoverage->imageWidth = 12000, s.imageCoverage->imageHeight = 1667; }),
       false},
      {"12000 x 1666", changed([](VoiceSummary& s) { s.imageCoverage->imageWidth = 12000, s.imageCoverage->imageHeight = 1666; }),
       true},
      {"preview, complete", ImageSum("preview", "complete"), false},
      {"preview, partial", ImageSum("preview", "partial"), true},
      {"repeated limitation", changed([](VoiceSummary& s) { s.limitations->push_back("text_only"); }), false},
      {"unknown limitation", changed([](VoiceSummary& s) { s.limitations->push_back("blurry"); }), false},
      {"quality_unknown without its limitation", ImageSum("quality_unknown", "partial"), false},
      {"readable without units", changed([](VoiceSummary& s) { s.imageCoverage->processedUnits = 0; }), false},
      {"no text, verified empty",
       changed([](VoiceSummary& s) {
         s.contentState = "no_readable_content";
         // Zero units are accepted with this content state; the readable case before it is refused
         // for the same count.
         s.imageCoverage->processedUnits = 0;
         s.completeness = "empty_verified";
       }),
       true},
      {"pending but usable", changed([](VoiceSummary& s) { s.contentState = "pending"; }), false},
      {"pending, not usable",
       changed([](VoiceSummary& s) {
         s.contentState = "pending";
         s.usable = false;
       }),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(imageSummary(item(c.s)).has_value(), c.ok) << c.name;
  Item file = item(ImageSum());
  // The media itself stays a valid image, so the message kind alone decides here.
  file.messageKind = "file";
  EXPECT_FALSE(isSupportedMedia(file));
}

TEST_F(MediaTest, ImageLinesReleaseEachTextLineOnce) {
  VoiceSummary s = ImageSum();
  VoiceEvidence first = Unit(s, 0, "营业时间 9:00");
  VoiceEvidence again = first;
  // A valid flagged slice in itself, 12 of the 17 bytes, but of unit 0, which the first entry has
  // already released.
  again.text = "营业时间";
  again.releasedTextHash = MediaWireOf("营业时间");
  again.byteEnd = int64_t(again.text.size());
  again.textTruncated = true;
  Pack pack = Assemble({MediaItem("i1", s, {first, again, Unit(s, 1, "周一休息")})});
  ASSERT_TRUE(pack.Pending[0].Image);
  const ImageLine& img = *pack.Pending[0].Image;
  EXPECT_EQ(img.Texts, (std::vector<std::string>{"营业时间 9:00", "周一休息"}));
  EXPECT_EQ(img.Role, "original");
  EXPECT_EQ(img.Coverage, "complete");
  EXPECT_TRUE(img.Limitations.empty());
  // "text_only" is reported as quality, so the limitations of a complete original stay empty.
  EXPECT_EQ(img.Quality, (std::vector<std::string>{"text_only"}));
  EXPECT_FALSE(pack.Pending[0].VoicePending);
  // 9 characters for the first line and 4 for the second make 13.
  EXPECT_EQ(pack.voiceBudget->left, kVoiceReleaseTotal - 13) << "the second entry of line 0 charged nothing";
  ASSERT_EQ(pack.voice.size(), 1u);
  EXPECT_EQ(pack.voice[0].AssetKind, "image");
  EXPECT_EQ(pack.voice[0].Disposition, "used");

  // A pending, unusable image is recorded as unknown.
  VoiceSummary pending = ImageSum();
  pending.contentState = "pending";
  // Needed with the pending state, because imageSummary refuses a pending image that is still
  // marked usable.
  pending.usable = false;
  Pack waiting = Assemble({MediaItem("i2", pending, {})});
  ASSERT_EQ(waiting.voice.size(), 1u);
  EXPECT_EQ(waiting.voice[0].Disposition, "unknown");
  EXPECT_EQ(waiting.voice[0].Limitations, (std::vector<std::string>{"unknown"}));
}

TEST_F(MediaTest, NoVoiceScopeNoEvidence) {
  VoiceSummary s = VoiceSum();
  items_ = {MediaItem("v1", s, {Unit(s, 0, "hi")})};
  Pack pack;
  pack.Pending.push_back(Line{.ID = "v1", .NonText = true});
  // Called directly because Assemble passes a fixed scope of its own.
  assembleVoice(MediaInput{store_.get(), "", &cert_, &items_}, pack, 6000);
  EXPECT_FALSE(pack.Pending[0].Voice);
  EXPECT_FALSE(pack.voiceBudget);
  EXPECT_TRUE(pack.voice.empty());
}

}  // namespace
}  // namespace quornell::contextpack
