/*
 * Drives the streaming verdict parser with whole, cut and mutated answers and checks both the
 * fragments handed to the callback and the final outcome. Most cases go through one helper that
 * feeds a list of fragments, calls Finish and records every callback. The first tests fix the
 * parser's own behaviour: when text is released, how it is trimmed and limited, and which reason
 * each malformed answer gives. The later ones compare it with ParseOutput on a shared corpus at
 * every cut position, and then compare random fragmentations with the same answer fed whole.
 */
#include "assistant/internal/generate/stream_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "assistant/internal/generate/verdict.h"

namespace quornell::generate {
namespace {

// Feeds `fragments` and finishes with `stop`; records every callback.
struct Fed {
  std::vector<std::string> deltas;
  StreamOutcome outcome;
  std::string joined() const {
    std::string s;
    for (const auto& d : deltas) s += d;
    return s;
  }
};
// The callback writes into `r`, which outlives the parser's use of it. An empty `stop` means that
// the stream ended properly, so the parser's own state decides the outcome.
Fed feed(const std::vector<std::string>& fragments, std::string_view stop = "") {
  Fed r;
  ReplyJSONStreamParser p([&](std::string_view d) { r.deltas.emplace_back(d); });
  for (const auto& f : fragments) p.Feed(f);
  r.outcome = p.Finish(stop);
  return r;
}
Fed feedWhole(const std::string& answer, std::string_view stop = "") { return feed({answer}, stop); }

TEST(ReplyJSONStreamParser, ReplyCharactersAreHandedOutAsTheyAreRead) {
  std::vector<std::string> deltas;
  ReplyJSONStreamParser p([&](std::string_view d) { deltas.emplace_back(d); });
  // The cuts fall inside a key name and inside the verdict's neighbour key, so state has to carry
  // over from one Feed to the next.
  p.Feed(R"({"verd)");
  p.Feed(R"(ict":"reply","te)");
  p.Feed(R"(xt":"好)");
  // The character is handed out though the text value is still open.
  EXPECT_EQ(deltas, std::vector<std::string>{"好"});
  p.Feed(R"(的)");
  EXPECT_EQ(deltas.size(), 2u);
  p.Feed(R"(!"})");
  EXPECT_EQ(deltas, (std::vector<std::string>{"好", "的", "!"}));
  StreamOutcome out = p.Finish("");
  EXPECT_TRUE(out.error.empty());
  EXPECT_TRUE(out.result.Complete);
  EXPECT_EQ(out.result.Result, (Result{"reply", "好的!", ""}));
}

TEST(ReplyJSONStreamParser, TextBeforeTheVerdictWaitsForIt) {
  std::vector<std::string> deltas;
  ReplyJSONStreamParser p([&](std::string_view d) { deltas.emplace_back(d); });
  // The text is complete here but the verdict isn't, so nothing may be handed out yet.
  p.Feed(R"({"text":"晚上 见","verdict":"repl)");
  EXPECT_TRUE(deltas.empty());
  p.Feed(R"(y"})");
  // The closing quote of the verdict releases the buffered text as one fragment, with its inner
  // space.
  EXPECT_EQ(deltas, std::vector<std::string>{"晚上 见"});
  EXPECT_EQ(p.Finish("").result.Result.Text, "晚上 见");

  // A verdict other than "reply" discards the buffered text without a callback.
  Fed n = feedWhole(R"({"text":"内容","verdict":"needs_user"})");
  EXPECT_TRUE(n.deltas.empty());
  EXPECT_TRUE(n.outcome.result.Complete);
  EXPECT_EQ(n.outcome.result.Result.Verdict, "needs_user");
}

TEST(ReplyJSONStreamParser, WhiteSpaceIsHeldBackAndTrimmed) {
  Fed r = feedWhole(R"({"verdict":"reply","text":"  a b  "})");
  // The two leading spaces vanish, the inner one travels with "b", and the two trailing ones stay
  // held back until the end.
  EXPECT_EQ(r.deltas, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(r.outcome.result.Result.Text, "a b");
}

TEST(ReplyJSONStreamParser, TooLongAfterAndBeforeTheVerdict) {
  std::string t501;
  // One character above the limit of 500.
  for (int i = 0; i < 501; ++i) t501 += "字";
  Fed after = feedWhole(R"({"verdict":"reply","text":")" + t501 + R"("})");
  // Each of the first 500 characters had its own callback before the last one failed, so the
  // outcome is a partial reply and not a rejection.
  EXPECT_EQ(after.deltas.size(), 500u);
  EXPECT_TRUE(after.outcome.result.Partial);
  EXPECT_EQ(after.outcome.result.Reason, "too_long");
  // Each character takes three bytes in UTF-8, so 500 of them are 1500 bytes.
  EXPECT_EQ(after.outcome.result.Result.Text, t501.substr(0, 1500));
  EXPECT_TRUE(after.outcome.error.empty());

  // The limit applies to the buffered text before the verdict is read. Nothing was handed out, so
  // this is a rejection, although needs_user would have ignored the text.
  Fed before = feedWhole(R"({"text":")" + t501 + R"(","verdict":"needs_user"})");
  EXPECT_EQ(before.outcome.result.Reason, "too_long");
  EXPECT_EQ(RejectReason(before.outcome.error), "too_long");
  EXPECT_FALSE(before.outcome.result.Partial);
}

// Outcomes that are the streaming parser's own (where it differs from ParseOutput, or only it applies).
TEST(ReplyJSONStreamParser, OwnRules) {
  // Some of these answers emit text before they fail: the one with "trailing" has already handed
  // out "ok" and ends as a partial reply. The loop therefore checks the reason and that the
  // outcome isn't complete, but not which of the two kinds it is. "Verdict" with a capital is
  // skipped as an unrelated key, which leaves no verdict at all and gives "verdict_unknown".
  struct Case {
    std::string answer;
    std::string reason;  // rejection (or partial reason)
  } cases[] = {
      {R"({"verdict":"reply","verdict":"reply","text":"x"})", "duplicate_key"},
      {R"({"Verdict":"reply","Text":"x"})", "verdict_unknown"},
      {R"({"verdict":null,"text":"x"})", "bad_json"},
      {R"({"verdict":"reply","text":"a\u0000"})", "bad_json"},
      {R"({"verdict":"reply","text":"\udc00"})", "bad_json"},
      {R"({"verdict":"reply","text":"\ud83dx"})", "bad_json"},
      {R"({"verdict":"reply","text":"\ud83d\u0041"})", "bad_json"},
      {R"({"verdict":"reply","text":"\q"})", "bad_json"},
      {"```json\n{}", "fenced"},
      {"``", "text_before_json"},
      {"Sure {}", "text_before_json"},
      {R"({"x":)" + std::string(33, '[') + std::string(33, ']') + "}", "bad_json"},
      {"{\"verdict\":\"reply\",\"text\":\"\xC3\x28\"}", "invalid_utf8"},
      {R"({"verdict":"reply","text":"ok"} x)", "trailing"},
  };
  for (const auto& c : cases) {
    Fed r = feedWhole(c.answer);
    EXPECT_EQ(r.outcome.result.Reason, c.reason) << c.answer;
    EXPECT_FALSE(r.outcome.result.Complete) << c.answer;
  }
  // Passed over: one or two backticks before the brace, other keys of any kind, nesting of 32.
  for (const std::string& ok : std::vector<std::string>{R"(``{"verdict":"needs_user"})",
                         R"({"n":-1.5e3,"s":"}\"{","o":{"a":[1,{"b":"]"}]},"t":true,"verdict":"needs_user"})",
                         R"({"x":)" + std::string(32, '[') + std::string(32, ']') + R"(,"verdict":"needs_user"})"}) {
    Fed r = feedWhole(ok);
    EXPECT_TRUE(r.outcome.result.Complete) << ok << " " << r.outcome.result.Reason;
  }
}

TEST(ReplyJSONStreamParser, StopReasonsAndOpenObjects) {
  const std::string cut = R"({"verdict":"reply","text":"半句)";
  // No stop reason is given, so the open object itself is the failure, and the emitted characters
  // are kept.
  Fed open = feedWhole(cut);
  EXPECT_TRUE(open.outcome.result.Partial);
  EXPECT_EQ(open.outcome.result.Reason, "bad_json");
  EXPECT_EQ(open.outcome.result.Result, (Result{"reply", "半句", ""}));

  // The same cut answer with a stop reason reports that reason in place of "bad_json".
  Fed stopped = feedWhole(cut, "stream_interrupted");
  EXPECT_EQ(stopped.outcome.result.Reason, "stream_interrupted");
  EXPECT_TRUE(stopped.outcome.result.Partial);

  // The verdict string never closed, so no text could be emitted and the stop becomes a rejection
  // with an empty result.
  Fed nothing = feedWhole(R"({"verdict":"rep)", "canceled");
  EXPECT_EQ(RejectReason(nothing.outcome.error), "canceled");
  EXPECT_EQ(nothing.outcome.result, (StreamResult{{}, false, false, "canceled"}));
}

// Answers on which both parsers' rules agree: ParseOutput's rejection X matches the stream's rejection X
// or a partial reply with reason X, and a valid verdict matches a complete one.
const std::vector<std::string>& agreedCorpus() {
  // Built once and kept for the whole run, so the returned reference stays valid for callers.
  static const std::vector<std::string> corpus = [] {
    // t500 is exactly at the reply limit and must pass; t501 adds one character and must fail in
    // both parsers.
    std::string t500, t501;
    for (int i = 0; i < 500; ++i) t500 += "文";
    t501 = t500 + "!";
    return std::vector<std::string>{
        R"({"verdict":"reply","text":"好的，明天见"})",
        " \n{ \"verdict\" : \"reply\" ,\n \"text\" : \"  spaced  out \" }\r\n",
        R"({"verdict":"reply","text":"esc \" \\ \/ \b\f\n\r\t \u4e2d \ud83d\ude00 \u00e9 end"})",
        R"({"text":"先写文本","verdict":"reply"})",
        R"({"verdict":"reply","text":"😀é中","missing":"ignored"})",
        R"({"id":7,"verdict":"reply","meta":{"a":[1,2,{"b":"}"}]},"flag":false,"text":"x","z":null})",
        R"({"verdict":"reply","text":"　全角空格　"})",
        R"({"verdict":"reply","text":")" + t500 + R"("})",
        R"({"verdict":"reply","text":")" + t501 + R"("})",
        R"({"verdict":"reply","text":""})",
        R"({"verdict":"reply","text":"   "})",
        R"({"verdict":"reply"})",
        R"({"verdict":"no_reply","text":""})",
        R"({"text":"","verdict":"no_reply"})",
        R"({"verdict":"no_reply","text":" "})",
        R"({"verdict":"no_reply","text":"","missing":""})",
        R"({"verdict":"no_reply"})",
        R"({"verdict":"needs_user","text":"whatever"})",
        R"({"verdict":"need_info","text":"","missing":"  他的航班号  "})",
        R"({"verdict":"need_info","missing":""})",
        R"({"verdict":"need_info","missing":")" + std::string(101, 'm') + R"("})",
        R"({"verdict":"maybe","text":"x"})",
        R"({"text":"x"})",
        R"({})",
        R"({"verdict":5})",
        R"({"verdict":"reply","text":5})",
        R"({"verdict":"reply","text":"未完)",
        R"({"verdict":"reply",)",
        "{",
        "{\"verdict\":\"reply\",\"text\":\"a\x01\"}",
        R"({"verdict":"reply","text":"a"}})",
        R"({"verdict":"reply","text":"a"}{"verdict":"reply","text":"b"})",
        R"({"verdict":"reply","text":"a"} trailing)",
        R"({"verdict":"reply" "text":"a"})",
        "```json\n{\"verdict\":\"reply\",\"text\":\"a\"}\n```",
        "Here you go: {\"verdict\":\"reply\",\"text\":\"a\"}",
        "",
        "   \n\t ",
    };
  }();
  return corpus;
}

// The outcome as one comparable text: "ok <verdict>|<text>|<missing>" or "reject <reason>".
std::string oneShot(const std::string& answer) {
  auto r = ParseOutput(answer);
  if (!r) return "reject " + RejectReason(r.error());
  return "ok " + r->Verdict + "|" + r->Text + "|" + r->Missing;
}
std::string streamed(const Fed& r) {
  const StreamResult& s = r.outcome.result;
  if (s.Complete) return "ok " + s.Result.Verdict + "|" + s.Result.Text + "|" + s.Result.Missing;
  // ParseOutput knows no partial replies, so a partial one is written as a rejection with its
  // reason to make the two sides comparable.
  return "reject " + s.Reason;
}

TEST(ReplyJSONStreamParser, AgreesWithParseOutputAtEverySplit) {
  for (const std::string& answer : agreedCorpus()) {
    const std::string want = oneShot(answer);
    // Cuts are counted in bytes, so they also fall inside characters and escapes. Both ends are
    // included, where one of the two fragments is empty.
    for (size_t cut = 0; cut <= answer.size(); ++cut) {
      Fed r = feed({answer.substr(0, cut), answer.substr(cut)});
      ASSERT_EQ(streamed(r), want) << "answer: " << answer << "\ncut at " << cut;
      const StreamResult& s = r.outcome.result;
      // A complete reply's text, or a partial reply's emitted prefix, is what the callback received.
      if (s.Result.Verdict == "reply" || !s.Complete) {
        ASSERT_EQ(r.joined(), s.Result.Text) << answer;
      }
      // Partial must be set exactly when an incomplete outcome had already handed text to the
      // callback.
      ASSERT_EQ(s.Partial, !s.Complete && !r.joined().empty()) << answer;
    }
  }
}

// Random fragmentations of the corpus and of mutated answers: the outcome never depends on where the
// fragments are cut, and the callback's text is always the result's.
TEST(ReplyJSONStreamParser, RandomSplitsAndMutations) {
  // A fixed seed gives the same answers and cuts on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // Mostly characters that steer the parser: brackets, quotes, separators, and the backslash, "u"
  // and digits that form escapes. The raw bytes are one whole three-byte character and the first
  // two bytes of a four-byte one, so mutations also produce broken UTF-8.
  const std::string alphabet = "{}[]\":,\\u0aDd8 \n`xtv\xE4\xB8\xAD\xF0\x9F";
  for (int round = 0; round < 4000; ++round) {
    std::string answer = agreedCorpus()[rng() % agreedCorpus().size()];
    // Makes up to three changes, each overwriting one byte, so the length stays the same; zero
    // leaves the corpus answer as it is.
    for (int m = int(rng() % 4); m > 0 && !answer.empty(); --m) {
      answer[rng() % answer.size()] = alphabet[rng() % alphabet.size()];
    }
    // A mutated answer has no outcome known beforehand, so the same bytes fed as one fragment
    // serve as the expectation.
    Fed whole = feedWhole(answer);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < answer.size();) {
      // Pieces are one to six bytes long; substr shortens the last one at the end of the answer.
      size_t k = 1 + rng() % 6;
      pieces.push_back(answer.substr(i, k));
      i += k;
    }
    Fed split = feed(pieces);
    ASSERT_EQ(split.outcome.result, whole.outcome.result) << answer;
    ASSERT_EQ(split.joined(), whole.joined()) << answer;
    // The error is compared as well as the result, so a rejection can't turn into a partial reply
    // because of where the cuts fall.
    ASSERT_EQ(split.outcome.error.message(), whole.outcome.error.message()) << answer;
  }
}

}  // namespace
}  // namespace quornell::generate
