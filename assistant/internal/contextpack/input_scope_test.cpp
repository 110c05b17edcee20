/*
 * Checks the input scope functions against one certificate for conversation c1 that spans the
 * three hours before Now(). Small builders make search arguments, message series and context
 * windows, and the tests vary them case by case. A window and its arguments are built from the
 * same message list, so the anchor in the arguments is one that the data holds. Where a signature
 * or a canonical text is compared with a literal, the member order and the nulls are part of what
 * is checked.
 */
#include "assistant/internal/contextpack/input_scope.h"

#include <gtest/gtest.h>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/fake_data_test_util.h"
#include "assistant/internal/contextpack/item_json.h"

namespace quornell::contextpack {
namespace {

using namespace testing;

// Certified from three hours ago up to now, for c1.
dataplanectl::ConversationInput Cert() {
  dataplanectl::ConversationInput c;
  c.conversation_id = "c1";
  // The expected texts below put Now() at 2024-01-01T00:00:00Z, so the window starts at
  // 2023-12-31T21:00:00Z. A change to the three hours moves those expected bounds and the number
  // of items that survive clipping.
  c.lower_bound = Now().add(-std::chrono::hours(3));
  c.verified_through = Now();
  return c;
}

// An empty from or to becomes a JSON null, so a case can present a filter that is there but unset.
Json Filters(const std::vector<std::string>& convs, const std::string& from, const std::string& to) {
  Json f = Json::object();
  f["conversationIds"] = convs;
  f["sentAtFrom"] = from.empty() ? Json(nullptr) : Json(from);
  f["sentAtTo"] = to.empty() ? Json(nullptr) : Json(to);
  return Json{{"query", "x"}, {"filters", f}};
}

TEST(BoundOwnSearch, NarrowsOnlyASearchOfTheCertifiedConversation) {
  // An empty want_from or want_to means that the filter must still be null. In the second case
  // 05:00:00.5 at +08:00 is 21:00:00.5Z, half a second after the lower bound, so its text must
  // come back unchanged and not rewritten in UTC.
  struct Case {
    std::vector<std::string> convs;
    std::string from, to, want_from, want_to;
  } cases[] = {
      // earlier from -> lower bound; later to -> verified-through
      {{"c1"}, At(600), At(-5), "2023-12-31T21:00:00Z", "2024-01-01T00:00:00Z"},
      // later from and earlier to are kept, fractions and zones carried
      {{"c1"}, "2024-01-01T05:00:00.5+08:00", "2023-12-31T23:59:00Z", "2024-01-01T05:00:00.5+08:00",
       "2023-12-31T23:59:00Z"},
      // unreadable bounds are replaced
      {{"c1"}, "yesterday", "", "2023-12-31T21:00:00Z", "2024-01-01T00:00:00Z"},
      // not narrowed
      {{"c1", "c2"}, At(600), "", At(600), ""},
      {{"c2"}, At(600), "", At(600), ""},
  };
  for (const Case& c : cases) {
    Json args = Filters(c.convs, c.from, c.to);
    // Changes args in place, so the checks below read the same object that was passed in.
    boundOwnSearch(Cert(), args);
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(args["filters"]["sentAtFrom"], c.want_from.empty() ? Json(nullptr) : Json(c.want_from));
    EXPECT_EQ(args["filters"]["sentAtTo"], c.want_to.empty() ? Json(nullptr) : Json(c.want_to));
  }
}

// A context window around `anchor` with the messages `msgs` (oldest first).
Json Window(const Json& msgs, const std::string& anchor, bool more_before, bool more_after) {
  Json data = Json::object();
  for (const Json& m : msgs) {
    // If no message has the anchor's id, the data gets no anchor member at all.
    if (m["ref"]["messageIdentityId"] == anchor) data["anchor"] = m["ref"];
  }
  data["items"] = msgs;
  data["hasMoreBefore"] = more_before;
  data["hasMoreAfter"] = more_after;
  // An unrelated member, to show that clipping carries the rest of the data over.
  data["extra"] = "kept";
  return data;
}

// The count before is stored as a double and after as an integer, so the cases also cover counts
// that arrive as different kinds of number.
Json ContextArgs(const Json& anchor_msg, int before, int after) {
  return Json{{"sourceId", "wechat"}, {"before", double(before)}, {"after", after}, {"anchor", anchor_msg["ref"]}};
}

// n messages of c1, one a minute, the newest `newest_ago` minutes ago; ids m0 (oldest) ... m(n-1).
Json Series(int n, int newest_ago, const std::string& conv = "c1") {
  Json out = Json::array();
  // Message i is newest_ago + (n - 1 - i) minutes old: Series(11, 173) puts m0 at 183 minutes and
  // m10 at 173.
  for (int i = 0; i < n; ++i) out.push_back(Msg("m" + std::to_string(i), conv, newest_ago + (n - 1 - i), "t", false));
  return out;
}

TEST(ContextWithinScope, ClipsToTheWindowOrRefusesWhatCannotBeComplete) {
  // 10 before the anchor, the 3 oldest before the lower bound (180 min ago).
  Json clipped = Series(11, 173);
  // Here m0 to m2 are 183, 182 and 181 minutes old and fall away, while m3 lies exactly on the
  // 180-minute bound and stays. The bound is inclusive, and 8 of the 11 remain.
  auto got = contextWithinScope(Cert(), Window(clipped, "m10", true, false), ContextArgs(clipped[10], 10, 0));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->scoped);
  EXPECT_TRUE(got->clipped);
  EXPECT_EQ(got->data["items"].size(), 8u);
  EXPECT_EQ(got->data["items"][0]["ref"]["messageIdentityId"], "m3");
  // The data said that more lay before, but all of that is older than the lower bound, so inside
  // the window there is nothing left to fetch.
  EXPECT_EQ(got->data["hasMoreBefore"], false);
  EXPECT_EQ(got->data["extra"], "kept");

  Json full = Series(11, 5);
  // These are 5 to 15 minutes old and the 10 asked for are present, so nothing is clipped and the
  // flag stays true.
  auto whole = contextWithinScope(Cert(), Window(full, "m10", true, false), ContextArgs(full[10], 10, 0));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->clipped);
  EXPECT_EQ(whole->data["hasMoreBefore"], true);

  // Five messages stand before m5. With 10 asked for, that is acceptable if the data says nothing
  // more exists, and a contradiction if it says more does.
  Json shortw = Series(6, 5);
  Json late = Series(1, 0);
  // Series counts in whole minutes, so the time is set by hand to put the anchor one second past
  // verified_through.
  late[0]["sentAt"] = base::format_rfc3339(Now().add(std::chrono::seconds(1)));
  Json unordered = Series(3, 5);
  // The ids stay in place while m0 becomes 6 minutes old and m1 becomes 7, so the list no longer
  // ascends.
  std::swap(unordered[0]["sentAt"], unordered[1]["sentAt"]);
  // A conversation outside the certificate still has to be complete: 0 of 0 passes with both flags
  // true, but 0 of 3 with more before does not.
  Json other = Series(1, 5, "c2");
  Json dup = Series(2, 5);
  // Both entries now carry m1's ref, which leaves the anchor's place in the list ambiguous.
  dup[0]["ref"] = dup[1]["ref"];
  struct Case {
    const char* name;
    Json data, args;
    const base::Error* want;  // null: passes
  } cases[] = {
      {"more before but only 5 before", Window(shortw, "m5", true, false), ContextArgs(shortw[5], 10, 0),
       &ErrInputPending},
      {"short and nothing more", Window(shortw, "m5", false, false), ContextArgs(shortw[5], 10, 0), nullptr},
      {"anchor 1 s after verified-through", Window(late, "m0", false, false), ContextArgs(late[0], 10, 0),
       &ErrInputRejected},
      {"not ascending", Window(unordered, "m2", false, false), ContextArgs(unordered[2], 2, 0), &ErrInputPending},
      {"more than asked", Window(shortw, "m5", false, false), ContextArgs(shortw[5], 3, 0), &ErrInputPending},
      {"anchor twice", Window(dup, "m1", false, false), ContextArgs(dup[1], 1, 0), &ErrInputPending},
      {"other conversation, before 0", Window(other, "m0", true, true), ContextArgs(other[0], 0, 0), nullptr},
      {"other conversation, short", Window(other, "m0", true, true), ContextArgs(other[0], 3, 0), &ErrInputPending},
      {"flag missing", [&] { Json d = Window(full, "m10", true, false); d.erase("hasMoreAfter"); return d; }(),
       ContextArgs(full[10], 10, 0), &ErrInputPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = contextWithinScope(Cert(), c.data, c.args);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Compared with base::is because the error may come back wrapped.
      EXPECT_TRUE(base::is(r.error(), *c.want)) << r.error().message();
    }
  }
}

std::vector<Item> Items(const Json& msgs) {
  // The result is dereferenced without a check, so msgs must be a list that DecodeItems accepts.
  return *DecodeItems(Json{{"items", msgs}});
}

TEST(QueryInputSignature, AFullSideDoesNotSignItsFlag) {
  Json full = Series(11, 5);  // 5 before m5, 5 after
  Json args = ContextArgs(full[5], 5, 5);
  // Signs the same messages under different flags, taking the anchor id from the arguments so that
  // window and arguments agree on it.
  auto sign = [&](const Json& msgs, bool before, bool after, const Json& a) {
    return queryInputSignature("get_message_context", a, Items(msgs), Window(msgs, a["anchor"]["messageIdentityId"].get<std::string>(), before, after));
  };
  // Five are asked for and five are present on both sides, so whatever lies beyond was not
  // requested and must not change the signature.
  EXPECT_EQ(sign(full, true, true, args), sign(full, false, false, args));
  Json two = Series(8, 5);  // m2 has only 2 before
  // Two of the five asked for are present before m2, so that side's flag is signed, while m3 to m7
  // fill the other side.
  Json a2 = ContextArgs(two[2], 5, 5);
  EXPECT_NE(sign(two, true, false, a2), sign(two, false, false, a2));
  // Other reads sign every flag.
  EXPECT_NE(queryInputSignature("search_messages", {}, Items(full), Json{{"hasMoreBefore", true}}),
            queryInputSignature("search_messages", {}, Items(full), Json{{"hasMoreBefore", false}}));
}

TEST(InputSignature, MembersInOrderAndDeterministic) {
  // The nullopt stands for an unknown sender side, which must be signed as null and not as false.
  Json m = Msg("m1", "c1", 0, "hi", std::nullopt);
  // A number in hasMoreAfter makes the shape fail to decode as a whole, so even the valid
  // candidateTruncated is signed as null.
  std::string sig = inputSignature(Items(Json::array({m})), Json{{"candidateTruncated", true}, {"hasMoreAfter", 1}});
  EXPECT_EQ(sig,
            R"({"Refs":[{"Conv":"c1","Ref":{"messageIdentityId":"m1","messageVersionId":"m1-v1","contentHash":)"
            R"("sha256:m1"},"At":"2024-01-01T00:00:00Z","Self":null,"Kind":"text"}],"Shape":{"hasMoreBefore":null,)"
            R"("hasMoreAfter":null,"candidateTruncated":null}})")
      << "data that does not decode gives three nulls";
  // A flag that is merely missing becomes null on its own, and the two that are present keep their
  // values.
  EXPECT_EQ(inputSignature({}, Json{{"hasMoreBefore", false}, {"candidateTruncated", true}}),
            R"({"Refs":[],"Shape":{"hasMoreBefore":false,"hasMoreAfter":null,"candidateTruncated":true}})");
}

TEST(SemanticRead, IgnoresVolatileMembersAndKeyOrder) {
  Json a = Json::parse(R"({"items":[{"id":1,"score":0.5,"sender":{"displayName":"A","id":"s"}}],"nextCursor":"2"})");
  Json b = Json::parse(R"({"items":[{"sender":{"id":"s","displayName":"B"},"id":1,"score":0.9}]})");
  // The two differ in score, displayName, nextCursor and key order, at several depths, and still
  // mean the same.
  EXPECT_EQ(semanticRead(a), semanticRead(b));
  EXPECT_EQ(semanticRead(a), R"({"items":[{"id":1,"sender":{"id":"s"}}]})");
  Json c = Json::parse(R"({"items":[{"id":2}]})");
  EXPECT_NE(semanticRead(a), semanticRead(c));
}

TEST(AuthorityMeta, TopLevelCompletenessElseTheOneSourceBound) {
  auto bound = [](const char* src, int head, int proj) {
    return Json{{"sourceId", src}, {"messageHeadCommitSeq", head},
                {"projectionSet", Json{{"completeThroughMessageCommitSeq", proj}}}};
  };
  // The head asked about is 100 throughout. A top-level 99 decides the matter even with a complete
  // source bound beside it, and two complete bounds are refused because exactly one must vouch.
  struct Case {
    Json meta;
    bool want;
  } cases[] = {
      {Json{{"completeThroughMessageCommitSeq", 100}}, true},
      {Json{{"completeThroughMessageCommitSeq", 99}, {"sourceBounds", Json::array({bound("wechat", 100, 100)})}},
       false},
      {Json{{"sourceBounds", Json::array({bound("wechat", 100, 100)})}}, true},
      {Json{{"sourceBounds", Json::array({bound("wechat", 100, 99)})}}, false},
      {Json{{"sourceBounds", Json::array({bound("other", 100, 100)})}}, false},
      {Json{{"sourceBounds", Json::array({bound("wechat", 100, 100), bound("wechat", 100, 100)})}}, false},
      {Json("text"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(authorityMeta(c.meta, 100), c.want) << c.meta.dump();
}

}  // namespace
}  // namespace quornell::contextpack
