#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/fake_sync_fixture.h"
#include "shared/base/digest.h"

namespace quornell::dataplanectl {
namespace {

using base::Json;
using testing::FakeSync;

// The request used by all reads here. The source id stays empty because the client fills it in;
// the other values are repeated in the hand-written header of the fault test and must stay equal
// to it.
ImageInputRequest Request() {
  ImageInputRequest r;
  r.protocol = "caller's own";  // replaced by the client
  r.store_id = "s1";
  r.conversation_id = "c1";
  r.message_identity_id = "mi";
  r.message_version_id = "mv";
  r.content_hash = "ch";
  r.attachment_ref_id = "att";
  return r;
}

std::string Images(Json steps) { return Json{{"control", Json::object()}, {"image", steps}}.dump(); }

base::Context ImageCtx() { return base::Context::background(); }

TEST(ImageInput, ReadsAValidImageAndSendsTheRequest) {
  FakeSync fake(Images(Json::array({{{"body", "PNGDATA"}, {"header", {{"parentDigest", std::string(32, 'a')}}}}})));
  Client c(fake.control_socket(), "wechat", [] { return false; });  // image reads are not gated
  auto got = c.ReadImageInput(ImageCtx(), Request());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "PNGDATA");
  EXPECT_EQ(got->header.hash, base::wire_digest("PNGDATA"));
  EXPECT_EQ(got->header.width, 64);
  std::ostringstream shown;
  shown << got->header;
  EXPECT_EQ(shown.str(), "[private image metadata]");
  // The whole line is compared, which fixes the field order and shows that the client replaced the
  // caller's protocol and added its own source id.
  EXPECT_EQ(fake.Requests("image"),
            std::vector<std::string>{
                R"({"protocol":"quornell-image-input-v1","sourceId":"wechat","storeId":"s1","conversationId":"c1",)"
                R"("messageIdentityId":"mi","messageVersionId":"mv","contentHash":"ch","attachmentRefId":"att"})"});
}

TEST(ImageInput, SizeLimits) {
  // Each limit is tried at its last good value and one above. The header count includes the line
  // feed: at 65,537 bytes the client has read its full 65,536 without finding one and gives up.
  FakeSync fake(Images(Json::array({
      {{"bodySize", 20971520}},
      {{"bodySize", 20971521}},
      {{"padHeaderTo", 65536}},
      {{"padHeaderTo", 65537}},
  })));
  Client c(fake.control_socket(), "wechat", nullptr);
  auto max = c.ReadImageInput(ImageCtx(), Request());
  ASSERT_TRUE(max);
  EXPECT_EQ(max->body.size(), 20971520u);
  EXPECT_FALSE(c.ReadImageInput(ImageCtx(), Request()));
  EXPECT_TRUE(c.ReadImageInput(ImageCtx(), Request()));
  EXPECT_FALSE(c.ReadImageInput(ImageCtx(), Request()));
}

// Every one of these answers must fail with the one error and no data.
TEST(ImageInput, EveryFaultGivesTheOneError) {
  const std::string body = "fake-image-bytes";
  // The object is left open so that each raw fault can add its own tail. The 16 bytes and the
  // digest match the body above, which leaves the tail as the only thing wrong.
  const std::string ok_header_start =
      R"({"protocol":"quornell-image-input-v1","sourceId":"wechat","storeId":"s1","accountId":"a",)"
      R"("conversationId":"c1","messageIdentityId":"mi","messageVersionId":"mv","contentHash":"ch",)"
      R"("attachmentRefId":"att","bytes":16,"role":"quality_unknown","hash":")" + base::wire_digest(body) + "\"";
  // The faults strike at different stages. With one extra byte, for example, 17 bytes arrive where
  // 16 are wanted, and the body read fails; a null width already fails in decoding, and a wrong
  // role in the header check.
  const Json faults = Json::array({
      {{"bodyShort", 1}},
      {{"bodyExtra", 1}},
      {{"hashUpper", true}},
      {{"rawHeader", ok_header_start + R"(,"Hash":"x"})"}},
      {{"rawHeader", ok_header_start + R"(,"hash":"x"})"}},
      {{"rawHeader", ok_header_start + "} {}"}},
      {{"rawHeader", ok_header_start + R"(,"extra":1})"}},
      {{"header", {{"width", nullptr}}}},
      {{"header", {{"width", 1.5}}}},
      {{"header", {{"bytes", 0}}}, {"body", ""}},
      {{"header", {{"parentDigest", std::string(32, 'A')}}}},
      {{"header", {{"parentDigest", std::string(64, 'a')}}}},
      {{"header", {{"role", "quality_high"}}}},
      {{"header", {{"attachmentRefId", "other"}}}},
      {{"header", {{"accountId", ""}}}},
      {{"header", {{"error", "not_found"}}}},
      {{"header", {{"protocol", "v2"}}}},
      {{"remove", {"hash"}}},
      {{"noNewline", true}},
      {{"close", true}},
      {{"rawHeader", "[1]"}},
  });
  FakeSync fake(Images(faults));
  Client c(fake.control_socket(), "wechat", nullptr);
  // One read per step keeps `i` in line with the answer being served, so the failure message
  // prints the right fault.
  for (size_t i = 0; i < faults.size(); ++i) {
    auto got = c.ReadImageInput(ImageCtx(), Request());
    ASSERT_FALSE(got) << faults[i].dump();
    EXPECT_TRUE(base::is(got.error(), kErrImageInput));
    EXPECT_EQ(got.error().message(), "dataplane image input: unavailable");
  }
}

TEST(ImageInput, CaseVariantsOfKnownKeysAreAccepted) {
  const std::string body = "fake-image-bytes";
  EXPECT_TRUE(DecodeImageHeader(R"({"PROTOCOL":"p","Bytes":3})"));
  auto h = DecodeImageHeader(R"({"PROTOCOL":"p","Bytes":3})");
  EXPECT_EQ(h->protocol, "p");
  EXPECT_EQ(h->bytes, 3);
  // Refused although both values are equal: the two keys lower to the same name.
  EXPECT_FALSE(DecodeImageHeader(R"({"bytes":3,"BYTES":3})"));
  // The raw string ends in )x after the object, and that trailing text must fail the line.
  EXPECT_FALSE(DecodeImageHeader(R"( {"bytes":3})x)"));
}

TEST(ImageInput, DeadlineEndsTheRead) {
  FakeSync fake(Images(Json::array({{{"hang", true}}})));
  base::FakeClock clock;
  Client c(fake.control_socket(), "wechat", nullptr, clock);
  auto result = std::async(std::launch::async, [&] { return c.ReadImageInput(ImageCtx(), Request()); });
  // The client sets its timeout before it connects, so once the request is recorded the timer
  // exists and the clock may be advanced. The loop gives up after about ten seconds (2,000 waits
  // of 5 ms).
  for (int i = 0; i < 2000 && fake.Requests("image").empty(); ++i) {
    base::Context::background().wait_for(std::chrono::milliseconds(5));
  }
  // At 89.999 seconds the timer must still be pending; the next millisecond reaches the 90 second
  // limit and ends the hanging read.
  clock.advance(std::chrono::seconds(90) - std::chrono::milliseconds(1));
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), kErrImageInput));
}

}  // namespace
}  // namespace quornell::dataplanectl
