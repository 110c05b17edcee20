/*
 * Checks the validity rules, digests and JSON form of media evidence with GoogleTest. Small
 * builders give valid starting records (voice, image with the role "original", native, nativeDep);
 * the table tests edit a few fields of such a record and compare the verdict of Valid with the
 * expected one. The remaining tests compare digests and encoded text, and finally send records
 * through Encode and DecodeDependency and back. A new rule in Valid has to be met by the builders
 * first, or unrelated rows fail with it.
 */
#include "assistant/internal/draftstate/media.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/fields.h"
#include "shared/base/digest.h"

namespace quornell::draftstate {
namespace {

// Repeats one character to the 64 characters of a SHA-256 in hex. The result is well-formed only
// for a lower-case hex digit; 'A' serves as the refused upper-case hash.
std::string hex64(char c) { return std::string(64, c); }

MediaFragmentV1 voiceFragment() {
  MediaFragmentV1 f;
  f.ExtractionID = "x1";
  f.DefinitionHash = hex64('1');
  f.UnitIndex = 0;
  f.TextHash = hex64('2');
  f.StartByte = 0;
  f.EndByte = 5;
  f.ReleasedTextHash = hex64('3');
  f.AudioLocator.Kind = "whole_audio";
  return f;
}

// AssetKind and SourceRole stay empty, which is what marks a voice dependency; image() and
// nativeDep() start from this record and override what differs.
MediaDependencyV1 voice() {
  MediaDependencyV1 d;
  d.Scope = "scope";
  d.SourceID = "src";
  d.StoreID = "store";
  d.AccountID = "acct";
  d.ConversationID = "conv";
  d.MessageIdentityID = "mi";
  d.MessageVersionID = "mv";
  d.MessageContentHash = hex64('a');
  d.EvidenceRevision = 3;
  d.StateHash = hex64('b');
  d.AttachmentRefID = "att";
  d.Disposition = "used";
  d.Fragments = std::vector<MediaFragmentV1>{voiceFragment()};
  d.Coverage = "complete";
  return d;
}

ImageLocatorV1 locator() {
  ImageLocatorV1 l;
  // The four corners of the whole image, as x,y pairs in millionths. The values sit exactly on
  // both limits, 0 and 1000000, so they also test that the range is inclusive.
  l.PolygonPPM = std::vector<int64_t>{0, 0, 1000000, 0, 1000000, 1000000, 0, 1000000};
  l.ImageOrientation = 1;
  return l;
}

// The voice fragment is turned into an image one: its audio locator has to be emptied, since an
// image fragment that keeps an audio kind is refused. Coverage stays "complete", so only the role
// "original" gives a valid record as it stands.
MediaDependencyV1 image(std::string role) {
  MediaDependencyV1 d = voice();
  d.AssetKind = "image";
  d.SourceRole = std::move(role);
  (*d.Fragments)[0].AudioLocator = {};
  (*d.Fragments)[0].ImageLocator = locator();
  return d;
}

NativeImageV1 native() {
  NativeImageV1 n;
  n.Hash = hex64('c');
  n.Bytes = 1024;
  n.Width = 640;
  n.Height = 480;
  n.Format = "png";
  // Same digit as Hash, because the identity conversion set below demands equal hashes.
  n.SourceHash = hex64('c');
  n.SourceReceiptHash = hex64('d');
  n.ParameterBindingHash = hex64('e');
  n.PlanHash = hex64('f');
  n.ConversionDefinitionHash = hex64('0');
  n.ConversionID = "encoded-image-identity-v1";
  n.ProviderID = "prov";
  n.Model = "model";
  n.Processing = "encoded-identity-v1";
  return n;
}

MediaDependencyV1 nativeDep() {
  MediaDependencyV1 d = voice();
  d.AssetKind = "image_input";
  d.SourceRole = "quality_unknown";
  d.NativeImage = native();
  // Computed after NativeImage is set, since it must equal the digest of that very descriptor. A
  // case that edits the descriptor's Model would have to recompute it.
  d.StateHash = InputDigest(*d.NativeImage);
  d.EvidenceRevision = 0;
  // A native-image dependency may hold no fragments, so the one inherited from voice() must go.
  d.Fragments.reset();
  d.Coverage = "partial";
  d.Limitations = std::vector<std::string>{"partial"};
  return d;
}

struct DepCase {
  const char* name;
  std::function<MediaDependencyV1()> make;
  bool valid;
};

TEST(MediaDependency, ValidityTable) {
  // Wraps a record and one edit as a builder. The lambda is mutable because the edit changes its
  // own captured copy, so a second call would edit that copy again; the loop below calls each one
  // once.
  auto with = [](MediaDependencyV1 d, std::function<void(MediaDependencyV1&)> edit) {
    return [d, edit]() mutable {
      edit(d);
      return d;
    };
  };
  // Scope is tried on both sides of its limit: 1024 characters pass and 1025 fail. The row
  // "unknown with a fragment" also sets Coverage to "none", so that the leftover fragment is the
  // sole reason for the refusal.
  const std::vector<DepCase> cases = {
      {"voice used complete", voice, true},
      {"voice partial without limitation", with(voice(), [](auto& d) { d.Coverage = "partial"; }), false},
      {"voice partial with limitation",
       with(voice(), [](auto& d) { d.Coverage = "partial", d.Limitations = std::vector<std::string>{"truncated"}; }),
       true},
      {"limitation twice",
       with(voice(), [](auto& d) { d.Limitations = std::vector<std::string>{"unknown", "unknown"}; }), false},
      {"unknown limitation", with(voice(), [](auto& d) { d.Limitations = std::vector<std::string>{"x"}; }), false},
      {"used without attachment", with(voice(), [](auto& d) { d.AttachmentRefID.reset(); }), false},
      {"used with coverage none", with(voice(), [](auto& d) { d.Coverage = "none"; }), false},
      {"unknown with a fragment", with(voice(), [](auto& d) { d.Disposition = "unknown", d.Coverage = "none"; }),
       false},
      {"unknown without fragments",
       with(voice(), [](auto& d) { d.Disposition = "unknown", d.Coverage = "none", d.Fragments.reset(); }), true},
      {"odd disposition", with(voice(), [](auto& d) { d.Disposition = "lost"; }), false},
      {"voice with a role", with(voice(), [](auto& d) { d.SourceRole = "original"; }), false},
      {"voice with a native image", with(voice(), [](auto& d) { d.NativeImage = native(); }), false},
      {"scope of 1025 chars", with(voice(), [](auto& d) { d.Scope = std::string(1025, 's'); }), false},
      {"scope of 1024 chars", with(voice(), [](auto& d) { d.Scope = std::string(1024, 's'); }), true},
      {"blank store id", with(voice(), [](auto& d) { d.StoreID = " \t"; }), false},
      {"store id with LF", with(voice(), [](auto& d) { d.StoreID = "a\nb"; }), false},
      {"upper-case hash", with(voice(), [](auto& d) { d.StateHash = hex64('A'); }), false},
      {"segment start == end",
       with(voice(), [](auto& d) { (*d.Fragments)[0].AudioLocator = {"exact_audio_segment", 5, 5}; }), false},
      {"segment 0..5", with(voice(), [](auto& d) { (*d.Fragments)[0].AudioLocator = {"exact_audio_segment", 0, 5}; }),
       true},
      {"whole audio with start",
       with(voice(), [](auto& d) { (*d.Fragments)[0].AudioLocator = {"whole_audio", 0, std::nullopt}; }), false},
      {"fragment start == end", with(voice(), [](auto& d) { (*d.Fragments)[0].StartByte = 5; }), false},
      {"voice fragment with image locator",
       with(voice(), [](auto& d) { (*d.Fragments)[0].ImageLocator = locator(); }), false},
      {"image original complete", [] { return image("original"); }, true},
      {"image preview complete", [] { return image("preview"); }, false},
      {"image preview partial",
       with(image("preview"), [](auto& d) { d.Coverage = "partial", d.Limitations = std::vector<std::string>{"partial"}; }),
       true},
      {"image without locator", with(image("original"), [](auto& d) { (*d.Fragments)[0].ImageLocator.reset(); }),
       false},
      {"image with audio kind",
       with(image("original"), [](auto& d) { (*d.Fragments)[0].AudioLocator.Kind = "whole_audio"; }), false},
      {"image bad role", [] { return image("thumbnail"); }, false},
      {"native image dependency", nativeDep, true},
      {"native with revision", with(nativeDep(), [](auto& d) { d.EvidenceRevision = 1; }), false},
      {"native with wrong state hash", with(nativeDep(), [](auto& d) { d.StateHash = hex64('9'); }), false},
      {"native with fragments", with(nativeDep(), [](auto& d) { d.Fragments = std::vector{voiceFragment()}; }), false},
      {"native limitations not [partial]",
       with(nativeDep(), [](auto& d) { d.Limitations = std::vector<std::string>{"partial", "unknown"}; }), false},
      {"native role original", with(nativeDep(), [](auto& d) { d.SourceRole = "original"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.make()), c.valid) << c.name;
}

TEST(MediaDependency, NativeImageAndLocatorBounds) {
  struct Case {
    const char* name;
    std::function<void(NativeImageV1&)> edit;
    bool valid;
  };
  // Width 12001 is paired with height 1 so that the side limit refuses it and not the pixel limit,
  // as 12001 pixels are far below 20000000. A differing source hash is refused under the identity
  // conversion and accepted under the second one.
  const std::vector<Case> cases = {
      {"12000x1666", [](auto& n) { n.Width = 12000, n.Height = 1666; }, true},
      {"12000x1667", [](auto& n) { n.Width = 12000, n.Height = 1667; }, false},
      {"width 12001", [](auto& n) { n.Width = 12001, n.Height = 1; }, false},
      {"height 0", [](auto& n) { n.Height = 0; }, false},
      {"20 MiB", [](auto& n) { n.Bytes = 20971520; }, true},
      {"20 MiB + 1", [](auto& n) { n.Bytes = 20971521; }, false},
      {"0 bytes", [](auto& n) { n.Bytes = 0; }, false},
      {"gif", [](auto& n) { n.Format = "gif"; }, false},
      {"identity conversion, other hash", [](auto& n) { n.SourceHash = hex64('7'); }, false},
      {"dat conversion, other hash",
       [](auto& n) { n.ConversionID = "wechat-dat-v2-marker-one-memory-v1", n.SourceHash = hex64('7'); }, true},
      {"unknown conversion", [](auto& n) { n.ConversionID = "x"; }, false},
      {"parent digest 32 lower hex", [](auto& n) { n.ParentDigest = std::string(32, 'a'); }, true},
      {"parent digest upper hex", [](auto& n) { n.ParentDigest = std::string(32, 'A'); }, false},
      {"parent digest 31", [](auto& n) { n.ParentDigest = std::string(31, 'a'); }, false},
      {"model 513 chars", [](auto& n) { n.Model = std::string(513, 'm'); }, false},
      {"processing other", [](auto& n) { n.Processing = "resize"; }, false},
  };
  for (const auto& c : cases) {
    NativeImageV1 n = native();
    c.edit(n);
    EXPECT_EQ(Valid(n), c.valid) << c.name;
  }

  struct LocCase {
    const char* name;
    std::function<void(ImageLocatorV1&)> edit;
    bool valid;
  };
  // The "plain" row edits nothing and shows that the base locator is valid, without which the
  // refusals would prove little.
  const std::vector<LocCase> locs = {
      {"plain", [](auto&) {}, true},
      {"7 values", [](auto& l) { l.PolygonPPM->pop_back(); }, false},
      {"value over 1e6", [](auto& l) { (*l.PolygonPPM)[0] = 1000001; }, false},
      {"orientation 0", [](auto& l) { l.ImageOrientation = 0; }, false},
      {"orientation 9", [](auto& l) { l.ImageOrientation = 9; }, false},
      {"orientation 8", [](auto& l) { l.ImageOrientation = 8; }, true},
      {"confidence 1e6", [](auto& l) { l.ConfidencePPM = 1000000; }, true},
      {"confidence -1", [](auto& l) { l.ConfidencePPM = -1; }, false},
      {"language zh-Hans", [](auto& l) { l.Language = "zh-Hans"; }, true},
      {"language with _", [](auto& l) { l.Language = "zh_Hans"; }, false},
  };
  for (const auto& c : locs) {
    ImageLocatorV1 l = locator();
    c.edit(l);
    EXPECT_EQ(Valid(l), c.valid) << c.name;
  }
}

TEST(MediaDependency, InputDigestIgnoresPlanButNotModel) {
  NativeImageV1 a = native();
  NativeImageV1 b = a;
  b.PlanHash = hex64('1');
  b.SourceReceiptHash = hex64('2');
  b.ParameterBindingHash = hex64('3');
  EXPECT_EQ(InputDigest(a), InputDigest(b));
  EXPECT_TRUE(ValidSHA256(InputDigest(a)));
  // b already differs from a in three hashes that the digest leaves out, so the Model alone
  // accounts for the new digest.
  b.Model = "other";
  EXPECT_NE(InputDigest(a), InputDigest(b));
}

TEST(MediaDependency, FragmentFormFollowsTheLocator) {
  MediaFragmentV1 f = voiceFragment();
  // Neither locator is filled in now; the audio form is still written, with an empty kind and null
  // bounds.
  f.AudioLocator = {};
  std::string voiceJSON = MarshalJSON(f);
  EXPECT_NE(voiceJSON.find("\"audioLocator\":{\"kind\":\"\",\"startMillis\":null,\"endMillis\":null}"),
            std::string::npos);
  EXPECT_EQ(voiceJSON.find("imageLocator"), std::string::npos);
  f.ImageLocator = locator();
  std::string imageJSON = MarshalJSON(f);
  EXPECT_EQ(imageJSON.find("audioLocator"), std::string::npos);
  // The closing brace right after the orientation shows that the unset confidence and language
  // leave no keys behind.
  EXPECT_NE(imageJSON.find("\"imageLocator\":{\"polygonPpm\":[0,0,1000000,0,1000000,1000000,0,1000000],"
                           "\"imageOrientation\":1}"),
            std::string::npos);
}

TEST(MediaDependency, DigestTreatsEmptyListsAsAbsent) {
  MediaDependencyV1 d = voice();
  d.Disposition = "unknown";
  d.Coverage = "none";
  d.Fragments = std::vector<MediaFragmentV1>{};
  d.Limitations = std::vector<std::string>{};
  MediaDependencyV1 absent = d;
  absent.Fragments.reset();
  absent.Limitations.reset();
  EXPECT_EQ(VoiceDependencyDigest(std::vector{d}), VoiceDependencyDigest(std::vector{absent}));
  // The copy writes them as null; the original as [].
  EXPECT_NE(Encode(d), Encode(absent));
  EXPECT_NE(Encode(*CloneVoiceDependencies(std::vector{d})).find("\"fragments\":null"), std::string::npos);
  // At the outer level the difference does count: an absent list and an empty one hash different
  // texts, unlike the inner lists above.
  EXPECT_EQ(VoiceDependencyDigest(std::nullopt), base::sha256_hex("null"));
  EXPECT_EQ(VoiceDependencyDigest(std::vector<MediaDependencyV1>{}), base::sha256_hex("[]"));
  EXPECT_FALSE(CloneVoiceDependencies(std::nullopt).has_value());
}

TEST(MediaDependency, DecodeRoundTripKeepsDigest) {
  // One record for each accepted kind, so the voice, image and native branches of Valid and both
  // locator forms are covered.
  for (const auto& d : {voice(), image("original"), nativeDep()}) {
    std::string bytes = Encode(d);
    auto back = DecodeDependency(bytes);
    // Must be an assertion that ends the test, since back is dereferenced next.
    ASSERT_TRUE(back) << back.error().message();
    // Comparing bytes rather than fields also catches a key that is lost, added or reordered,
    // which would change the digest.
    EXPECT_EQ(Encode(*back), bytes);
    EXPECT_TRUE(Valid(*back));
    EXPECT_EQ(VoiceDependencyDigest(std::vector{*back}), VoiceDependencyDigest(std::vector{d}));
  }
}

}  // namespace
}  // namespace quornell::draftstate
