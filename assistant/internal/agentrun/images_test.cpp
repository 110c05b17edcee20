// The native image frame, its pipe and the permit lease, from the agent's side of descriptors 3 and 4.
#include "assistant/internal/agentrun/images.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"

namespace quornell::agentrun {
namespace {

// The id and model must equal ProviderID and Model in imageOf, or nativeImageFrame refuses the
// images.
const config::Provider kImagesProvider{"p1", "openai-compatible", "https://api.example.com/v1", "m1", "sk-1"};

// Builds an image that nativeImageFrame accepts for kImagesProvider. Hash and byte count are
// computed from the body, so a test gets a refusal by changing one part afterwards.
contextpack::NativeImage imageOf(const std::string& id, std::string bytes) {
  auto body = std::make_shared<std::string>(std::move(bytes));
  draftstate::NativeImageV1 n;
  n.Hash = n.SourceHash = base::sha256_hex(*body);
  n.Bytes = int64_t(body->size());
  n.Width = 3;
  n.Height = 2;
  n.Format = "png";
  n.SourceReceiptHash = n.ParameterBindingHash = n.PlanHash = n.ConversionDefinitionHash = std::string(64, 'e');
  n.ConversionID = "encoded-image-identity-v1";
  n.ParentDigest = base::md5_hex(*body);
  n.ProviderID = "p1";
  n.Model = "m1";
  n.Processing = "encoded-identity-v1";
  draftstate::MediaDependencyV1 d;
  d.AssetKind = "image_input";
  d.NativeImage = n;
  d.SourceRole = "quality_unknown";
  d.Scope = "scope";
  d.SourceID = "wechat";
  d.StoreID = "A";
  d.AccountID = "acct";
  d.ConversationID = "c1";
  d.MessageIdentityID = id;
  d.MessageVersionID = id + "-v1";
  d.MessageContentHash = std::string(64, 'a');
  // Taken once n is complete. A test that changes the native image record has to compute it again,
  // as the refusal cases below do.
  d.StateHash = draftstate::InputDigest(n);
  d.AttachmentRefID = "att";
  d.Disposition = "used";
  d.Coverage = "partial";
  d.Limitations = std::vector<std::string>{"partial"};
  return {d, std::move(body)};
}

TEST(ImageFrame, LengthMetadataAndBodiesExactly) {
  auto a = imageOf("m-1", "PNGA");
  auto b = imageOf("m-2", "PNGBB");
  auto frame = nativeImageFrame(kImagesProvider, {a, b});
  ASSERT_TRUE(frame) << frame.error().message();
  // Written out by hand so that the key order and the absence of spaces are fixed too, not just
  // the values.
  const std::string meta =
      R"([{"hash":")" + base::sha256_hex("PNGA") + R"(","bytes":4,"width":3,"height":2,"format":"png","parentDigest":")" +
      base::md5_hex("PNGA") + R"(","messageIdentityId":"m-1"},{"hash":")" + base::sha256_hex("PNGBB") +
      R"(","bytes":5,"width":3,"height":2,"format":"png","parentDigest":")" + base::md5_hex("PNGBB") +
      R"(","messageIdentityId":"m-2"}])";
  std::string want;
  // The two high bytes of the length are zero because this metadata is far shorter than 65536
  // bytes; the next two carry the rest.
  want.push_back(char(0));
  want.push_back(char(0));
  want.push_back(char(meta.size() >> 8));
  want.push_back(char(meta.size() & 0xff));
  want += meta + "PNGA" + "PNGBB";
  EXPECT_EQ(*frame, want);
  // No images is a success with an empty frame, not a frame with zero metadata length.
  auto none = nativeImageFrame(kImagesProvider, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ImageFrame, RefusalsTable) {
  struct Case {
    // A function rather than a ready list, so that the large bodies exist only while their own
    // case runs.
    const char* what;
    std::function<std::vector<contextpack::NativeImage>()> images;
  } cases[] = {
      {"another model",
       [] {
         auto i = imageOf("m-1", "x");
         i.Dependency.NativeImage->Model = "m2";
         // The digest follows the changed record, which leaves the model as the one thing wrong
         // with this image.
         i.Dependency.StateHash = draftstate::InputDigest(*i.Dependency.NativeImage);
         return std::vector{i};
       }},
      {"another provider",
       [] {
         auto i = imageOf("m-1", "x");
         i.Dependency.NativeImage->ProviderID = "p2";
         i.Dependency.StateHash = draftstate::InputDigest(*i.Dependency.NativeImage);
         return std::vector{i};
       }},
      {"51 images", [] { return std::vector<contextpack::NativeImage>(51, imageOf("m-1", "x")); }},
      {"over 20 MiB as base64",
       [] {
         // 15728640 bytes each are 20971520 as base64: one fits exactly, a byte more in a second does not.
         return std::vector{imageOf("m-1", std::string(15728640, 'a')), imageOf("m-2", "b")};
       }},
      {"body not the recorded one",
       [] {
         // "x" and "y" are both one byte long, so the size check passes and it is the hash that
         // refuses the body.
         auto i = imageOf("m-1", "x");
         *i.Body = "y";
         return std::vector{i};
       }},
  };
  for (const auto& c : cases) {
    auto frame = nativeImageFrame(kImagesProvider, c.images());
    ASSERT_FALSE(frame) << c.what;
    EXPECT_TRUE(base::is(frame.error(), ErrNativeImage)) << c.what;
  }
  // The limit itself is allowed: 15728640 bytes count as 4 * 5242880 = 20971520, which is not
  // above kMaxImageBase64. In the refused case, the second image's single byte adds 4 more.
  EXPECT_TRUE(nativeImageFrame(kImagesProvider, {imageOf("m-1", std::string(15728640, 'a'))}));
}

TEST(ImagePipe, TheReadEndCarriesTheFrame) {
  const std::string frame(300000, 'f');  // more than a pipe holds at once
  auto pipe = imagePipe::open(frame);
  ASSERT_TRUE(pipe);
  std::string got;
  char buf[65536];
  // The loop ends when read returns 0, which happens because the writer task closes its end after
  // the last byte. Were that end left open, the test would hang here.
  for (ssize_t n; (n = ::read((*pipe)->readFd(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  EXPECT_EQ(got, frame);
  // The frame does not fit into the pipe, so the writer cannot finish by itself and close() has to
  // stop it before joining.
  auto stalled = imagePipe::open(frame);
  ASSERT_TRUE(stalled);
  (*stalled)->close();  // nobody reads: closing ends the write
}

// The plug-in's side of descriptor 4.
class LeaseTest : public ::testing::Test {
 public:
  // The lease hands out its nonce as hex, but the permit carries the 32 raw bytes, so it is
  // decoded once here for ask().
  void open(contextpack::ReleaseGuard guard) {
    auto l = imageLease::open(run, std::move(guard));
    ASSERT_TRUE(l) << l.error().message();
    lease = std::move(*l);
    auto nonce = base::hex_decode(lease->nonce());
    ASSERT_TRUE(nonce);
    nonceBytes = *nonce;
  }
  // An empty nonce stands for the lease's real one. MSG_NOSIGNAL turns a send to a closed socket
  // into a failed assertion instead of a SIGPIPE that would end the test program.
  void ask(uint64_t seq, std::string nonce = {}) {
    std::string req = nonce.empty() ? nonceBytes : nonce;
    for (int shift = 56; shift >= 0; shift -= 8) req.push_back(char((seq >> shift) & 0xff));
    ASSERT_EQ(::send(lease->childFd(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  }
  // The answer byte, or -1 when the lease closed the socket without one.
  int answer() {
    pollfd p{lease->childFd(), POLLIN, 0};
    // After 20 seconds without an answer or a close the result is -2, so a lease that hangs is not
    // mistaken for one that closed the socket.
    if (::poll(&p, 1, 20000) != 1) return -2;
    unsigned char b = 0;
    ssize_t n = ::read(lease->childFd(), &b, 1);
    return n == 1 ? int(b) : -1;
  }

  base::Context run = base::Context::background().child();
  std::unique_ptr<imageLease> lease;
  std::string nonceBytes;
  std::atomic<int> permits = 0;
  // Counts before running the step that writes the byte. Once answer() has returned 1, the count
  // already includes that permit.
  contextpack::ReleaseGuard counting = [this](const contextpack::ReleaseStep& step) {
    ++permits;
    return step();
  };
};

TEST_F(LeaseTest, PermitsInSequenceThroughTheGuardAndAGiveUp) {
  open(counting);
  // 32 random bytes as hex digits.
  EXPECT_EQ(lease->nonce().size(), 64u);
  ask(1);
  EXPECT_EQ(answer(), 1);
  ask(2);
  EXPECT_EQ(answer(), 1);
  EXPECT_EQ(permits.load(), 2);
  EXPECT_FALSE(lease->rejected());
  ask(0);
  EXPECT_EQ(answer(), 0);
  // Can be checked straight after the answer, because serve() sets the flag before it writes the 0
  // byte.
  EXPECT_TRUE(lease->rejected());
  EXPECT_EQ(answer(), -1);  // nothing more after a give-up
}

TEST_F(LeaseTest, OutOfOrderWrongNonceRefusalAndTheRunsEndCloseUnanswered) {
  struct Case {
    const char* what;
    std::function<void(LeaseTest&)> act;
  } cases[] = {
      {"sequence 2 first", [](LeaseTest& t) { t.ask(2); }},
      {"wrong nonce", [](LeaseTest& t) { t.ask(1, std::string(32, 'z')); }},
      {"guard refuses", [](LeaseTest& t) { t.ask(1); }},
      {"run ended", [](LeaseTest& t) { t.run.cancel(); }},
  };
  for (const auto& c : cases) {
    // A cancelled context stays cancelled, so the case that ends the run would spoil any case
    // after it if they shared one.
    run = base::Context::background().child();
    permits = 0;
    if (std::string_view(c.what) == "guard refuses") {
      // Returns an error without calling the step, so no byte is written. It does not count
      // either, which keeps permits at 0 in this case as well.
      open([](const contextpack::ReleaseStep&) { return base::fail(base::Error("stale")); });
    } else {
      open(counting);
    }
    c.act(*this);
    // Demands -1 and not merely "no permit": the socket must be closed, and a timeout would give
    // -2.
    EXPECT_EQ(answer(), -1) << c.what;
    // With the counting guard, 0 shows that the request was turned away before the guard was
    // asked.
    EXPECT_EQ(permits.load(), 0) << c.what;
    EXPECT_FALSE(lease->rejected()) << c.what;
    lease->close();
  }
  // An empty guard is refused when the lease is opened, before any permit could be requested.
  auto none = imageLease::open(run, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrNativeImage));
}

}  // namespace
}  // namespace quornell::agentrun
