/*
 * Tests the picture checks and the pack assembly with a canned tool caller and fake readers in
 * place of the image socket. Picture builds a body with a matching record for the validator; the
 * fixture's Cert, ImageItem and Answer describe one message from three sides, so their ids and
 * hashes have to change together. The fixture commits a configuration and makes one tool call
 * before each of its tests, because assembly needs image input switched on, a provider, and the
 * item among the session's refs. Bodies seen through the hook are kept, so tests can look at them
 * after a refusal.
 */
#include "assistant/internal/contextpack/native.h"

#include <gtest/gtest.h>

#include "assistant/internal/config/store.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/digest.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::contextpack {
namespace {

// A SHA-256 in hex has 64 characters, so the result has the shape of a digest without being
// computed from data.
std::string Hex(char c) { return std::string(64, c); }

// A picture of `size` bytes with a record that proves it.
NativeImage Picture(size_t size, char fill = 'x') {
  NativeImage n;
  n.Body = std::make_shared<std::string>(size, fill);
  draftstate::NativeImageV1 d;
  d.Hash = base::sha256_hex(*n.Body);
  d.SourceHash = d.Hash;
  d.SourceReceiptHash = d.PlanHash = d.ParameterBindingHash = d.ConversionDefinitionHash = Hex('a');
  d.Bytes = int64_t(size);
  d.Width = d.Height = 100;
  d.Format = "png";
  d.ConversionID = "encoded-image-identity-v1";
  d.ParentDigest = base::md5_hex(*n.Body);
  d.ProviderID = "p1";
  d.Model = "m1";
  d.Processing = "encoded-identity-v1";
  draftstate::MediaDependencyV1& dep = n.Dependency;
  dep.AssetKind = "image_input";
  dep.StateHash = draftstate::InputDigest(d);
  dep.NativeImage = d;
  dep.SourceRole = "quality_unknown";
  dep.Scope = "root/wechat/store-1";
  dep.SourceID = "wechat";
  dep.StoreID = "store-1";
  dep.AccountID = "acct-1";
  dep.ConversationID = "c1";
  dep.MessageIdentityID = "i1";
  dep.MessageVersionID = "i1-v1";
  dep.MessageContentHash = Hex('c');
  dep.AttachmentRefID = "att-1";
  dep.Disposition = "used";
  dep.Coverage = "partial";
  dep.Limitations = std::vector<std::string>{"partial"};
  return n;
}

TEST(ValidateNativeImages, CountIntegrityAndBase64Budget) {
  std::vector<NativeImage> many(51);  // no bodies: hashing one would fail loudly
  EXPECT_TRUE(base::is(ValidateNativeImages(many).error(), ErrNativeImageBudget));
  EXPECT_TRUE(ValidateNativeImages({}));

  // 2 x 7,864,320 bytes are 2 x 10,485,760 bytes of base64: exactly the budget.
  std::vector<NativeImage> full{Picture(7'864'320, 'a'), Picture(7'864'320, 'b')};
  EXPECT_TRUE(ValidateNativeImages(full));
  // One more byte starts a new group of three: 4 * (7,864,323 / 3) = 10,485,764 with integer
  // division, which takes the total 4 over the limit.
  full[1] = Picture(7'864'321, 'b');
  EXPECT_TRUE(base::is(ValidateNativeImages(full).error(), ErrNativeImageBudget));

  // Same length, other content: the size check passes and the digests must catch the change.
  NativeImage changed = Picture(10);
  (*changed.Body)[0] = 'y';
  NativeImage no_parent = Picture(10);
  no_parent.Dependency.NativeImage->ParentDigest.clear();
  // The state hash is brought in line with the altered descriptor, so the missing parent digest is
  // the single thing wrong.
  no_parent.Dependency.StateHash = draftstate::InputDigest(*no_parent.Dependency.NativeImage);
  for (const NativeImage& bad : {changed, no_parent}) {
    EXPECT_TRUE(base::is(ValidateNativeImages({bad}).error(), ErrInputRejected));
  }
  EXPECT_EQ(to_string(full[0]), "[private native image]");
}

// Answers every read with one image item of c1.
class ItemsCaller final : public ToolCaller, public EnvelopeCaller {
 public:
  explicit ItemsCaller(Json items) : items_(std::move(items)) {}
  base::Result<Json> Tool(const base::Context& ctx, std::string_view tool, const Json& args) override {
    auto e = ToolEnvelope(ctx, tool, args);
    if (!e) return base::fail(e.error());
    return e->data;
  }
  base::Result<Envelope> ToolEnvelope(const base::Context&, std::string_view, const Json&) override {
    return Envelope{Json{{"items", items_}}, Json{{"truncated", false}}};
  }

 private:
  Json items_;
};

// The gate is built from null pointers, which is enough here: assembly and reading use the
// session's certificate and refs and do not ask the gate.
class NativeTest : public ::testing::Test {
 protected:
  NativeTest()
      : caller_(Json::array({ImageItem()})), gate_(nullptr, nullptr), session_(caller_, gate_, Cert(), {}) {
    store_ = std::move(config::Store::Open(dir_.file("config.json")).store);
    Commit();
    // Gives the session the item that assembly later looks up among its refs; the query text has
    // no effect on the canned reply. Without a ref the line `i1` would match nothing and be
    // skipped.
    EXPECT_TRUE(session_.Tool(ctx_, "search_messages", Json{{"query", "图"}}));
    pack_.Pending.push_back(Line{.ID = "i1", .NonText = true});
  }

  void Commit() {
    auto r = store_->Update([this](config::Config& c) {
      c.media.image_input = true;
      c.providers = {config::Provider{"p1", "openai-compatible", "http://127.0.0.1:1", "m1", "k"}};
      c.generation.provider_id = "p1";
      // The level flips on each call, debug for odd counts and info for even ones, so a second
      // commit differs from the first. The constructor makes the first; a commit inside a test is
      // the second.
      c.logging.level = ++commits_ % 2 ? "debug" : "info";
      return base::ok();
    });
    EXPECT_TRUE(r.status) << r.status.error().message();
  }

  static dataplanectl::ConversationInput Cert() {
    dataplanectl::ConversationInput c;
    c.source_id = "wechat";
    c.store_id = "store-1";
    c.account_id = "acct-1";
    c.conversation_id = "c1";
    return c;
  }
  static Json ImageItem() {
    // The `stateHash` need not match the picture, because assembly takes just the attachment id
    // and the two kinds from a summary.
    Json summary = Json{{"attachmentRefId", "att-1"}, {"originKind", "image"}, {"assetKind", "image"},
                        {"sourceRole", "quality_unknown"}, {"stateHash", "sha256:" + Hex('e')}};
    return Json{{"ref", Json{{"messageIdentityId", "i1"}, {"messageVersionId", "i1-v1"},
                             {"contentHash", "sha256:" + Hex('c')}}},
                {"conversationId", "c1"}, {"conversationKind", "direct"}, {"messageKind", "image"},
                {"sentAt", "2024-01-01T00:00:00Z"}, {"fromSelf", false},
                {"media", Json{{"version", 1}, {"items", Json::array({summary})}}}};
  }
  // The image socket's answer for the picture `body`.
  static dataplanectl::ImageInput Answer(const std::string& body, bool parent = true) {
    NativeImage p = Picture(body.size());
    dataplanectl::ImageInputHeader h;
    h.protocol = "quornell-image-input-v1";
    h.source_id = "wechat";
    h.store_id = "store-1";
    h.account_id = "acct-1";
    h.conversation_id = "c1";
    h.message_identity_id = "i1";
    h.message_version_id = "i1-v1";
    h.content_hash = "sha256:" + Hex('c');
    h.attachment_ref_id = "att-1";
    // The digests come from the real body, because Intact recomputes SHA-256 and MD5 from the
    // bytes it is given.
    h.hash = h.source_hash = "sha256:" + base::sha256_hex(body);
    h.source_receipt_hash = h.plan_hash = h.parameter_binding_hash = h.conversion_definition_hash =
        "sha256:" + Hex('a');
    h.conversion_id = "encoded-image-identity-v1";
    h.bytes = int64_t(body.size());
    h.width = h.height = 100;
    h.format = "png";
    h.role = "quality_unknown";
    h.parent_digest = parent ? base::md5_hex(body) : "";
    return {h, body};
  }
  NativeInput Input(ImageReader reader) {
    NativeInput in;
    in.config = store_.get();
    in.reader = std::move(reader);
    in.scope = "root/wechat/store-1";
    // Keeps the shared pointer, not a copy of the bytes, so a later wipe is visible to the test.
    in.on_body = [this](const ImageBytes& b) { bodies_.push_back(b); };
    return in;
  }

  base::Context ctx_ = base::Context::background();
  // Declared before the store, so it is destroyed after the store whose file lies in it.
  testsupport::TempDir dir_{"native-config-"};
  std::unique_ptr<config::Store> store_;
  int commits_ = 0;
  ItemsCaller caller_;
  dataplanectl::InputGate gate_;
  // Must stay below the caller and the gate it is built from, as members are initialised in
  // declaration order.
  CertifiedSession session_;
  Pack pack_;
  std::vector<ImageBytes> bodies_;
};

TEST_F(NativeTest, AttachesAProvenPictureToItsLine) {
  auto reader = [](const base::Context&, dataplanectl::ImageInputRequest req) -> base::Result<dataplanectl::ImageInput> {
    EXPECT_EQ(req.attachment_ref_id, "att-1");
    EXPECT_EQ(req.content_hash, "sha256:" + Hex('c'));
    return Answer("picture");
  };
  ASSERT_TRUE(assembleNative(ctx_, Input(reader), session_, pack_));
  ASSERT_EQ(pack_.Native.size(), 1u);
  EXPECT_EQ(*pack_.Native[0].Body, "picture");
  EXPECT_EQ(pack_.Native[0].Dependency.NativeImage->ProviderID, "p1");
  ASSERT_TRUE(pack_.Pending[0].Image);
  EXPECT_TRUE(pack_.Pending[0].Image->Native);
  ASSERT_EQ(pack_.voice.size(), 1u);
  EXPECT_EQ(pack_.voice[0].AssetKind, "image_input");
}

TEST_F(NativeTest, PicturesThatCannotBeReadAreSkipped) {
  struct Case {
    const char* name;
    ImageReader reader;
  } cases[] = {
      {"image socket down",
       [](const base::Context&, dataplanectl::ImageInputRequest) -> base::Result<dataplanectl::ImageInput> {
         return base::fail("dataplane: image input unavailable");
       }},
      {"no parent digest",
       [](const base::Context&, dataplanectl::ImageInputRequest) -> base::Result<dataplanectl::ImageInput> {
         return Answer("picture", false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack pack = pack_;
    ASSERT_TRUE(assembleNative(ctx_, Input(c.reader), session_, pack));
    EXPECT_TRUE(pack.Native.empty());
    EXPECT_FALSE(pack.Pending[0].Image);
    EXPECT_TRUE(pack.voice.empty());
  }
  // The first case fails before a body arrives, so just the second one reaches the hook. Wiping
  // keeps the length: `picture` has 7 characters, hence 7 zeros.
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(*bodies_[0], std::string(7, '\0')) << "the refused body is zeroed";
}

TEST_F(NativeTest, ConfigurationSavedDuringAReadChangesTheInput) {
  auto reader = [this](const base::Context&, dataplanectl::ImageInputRequest) -> base::Result<dataplanectl::ImageInput> {
    // Saving inside the reader puts the new revision between readNative's two snapshots. The image
    // settings stay as they were, yet the read must be refused.
    Commit();
    return Answer("picture");
  };
  auto st = assembleNative(ctx_, Input(reader), session_, pack_);
  // Unlike a picture that cannot be read yet, a changed configuration fails the whole assembly
  // instead of skipping the line.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrInputChanged)) << st.error().message();
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(*bodies_[0], std::string(7, '\0'));
  EXPECT_TRUE(pack_.Native.empty());
}

}  // namespace
}  // namespace quornell::contextpack
