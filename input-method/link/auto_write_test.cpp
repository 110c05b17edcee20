/*
 * Drives AutoWriteController through its handlers against an in-memory field and checks the
 * messages it sends, the text typed and some log lines. The fixture supplies the clock and the
 * generation from plain members, so a test changes them by assignment. Field derives caret, length
 * and emptiness from its text, so a test can disturb a running write by editing that text or a
 * state flag. Most tests begin a write, send chunks and compare the last message in the sink.
 */
#include "input-method/link/auto_write.h"

#include <gtest/gtest.h>

namespace quornell::im::link {
namespace {

using base::Json;

struct Sink : localsocket::MessageSink {
  std::vector<Json> sent;
  void send(const Json& m) override { sent.push_back(m); }
};

// A text field that takes inserts at its end.
struct Field : AutoWriteTarget {
  // Positional, so the values follow the member order of AutoWriteClientState: context, revision,
  // empty, composing, selection, band, bundle, caret, length. Together they make ready() true.
  AutoWriteClientState state{"ctx-1", 4, true, false, true, true, true, 0, 0};
  std::u16string text;
  bool insertOK = true;
  AutoWriteClientState autoWriteClientState() override {
    AutoWriteClientState s = state;
    s.caretUTF16 = static_cast<int64_t>(text.size());
    s.totalLengthUTF16 = static_cast<int64_t>(text.size());
    // Text in the field overrules the configured emptiness; the configured value, which may be
    // unset, counts only while there is none.
    s.reliableEmpty = text.empty() ? state.reliableEmpty : false;
    return s;
  }
  std::optional<std::string> readOwnedPrefix(int64_t n) override { return utf8(text.substr(0, n)); }
  bool insertAutoWriteText(const std::string& t) override {
    if (!insertOK) return false;
    text += utf16(t);
    return true;
  }
  // Expects well-formed UTF-8. The lead byte gives the length n, and the mask keeps its payload
  // bits, 0x0F for n = 3. Above U+FFFF it writes a surrogate pair: U+1F600 less 0x10000 is 0xF600,
  // which gives 0xD83D and 0xDE00.
  static std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = s[i];
      char32_t cp;
      int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      cp = n == 1 ? c : c & (0xFF >> (n + 1));
      for (int k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      i += n;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
      } else {
        out += char16_t(cp);
      }
    }
    return out;
  }
  // The reverse of utf16: 0xD83D 0xDE00 becomes 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
  // extra ++i consumes the second half of the pair.
  static std::string utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char32_t cp = s[i];
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
      if (cp < 0x80) {
        out += char(cp);
      } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
      }
    }
    return out;
  }
};

class AutoWriteTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read its members at each call, so a later change to now or
  // gen takes effect at once.
  AutoWriteTest() {
    w.clock = [this] { return now; };
    w.currentImeGen = [this] { return gen; };
    w.onWriteCompleted = [this] { ++completed; };
    w.activeTarget = field;
  }
  // The defaults match Field's context and revision, so an unedited begin is accepted while the
  // field is empty.
  Json begin(std::string mode = "live", uint64_t rev = 4) {
    return Json{{"write_id", "w-1"}, {"grant_id", "g-1"}, {"context_id", "ctx-1"}, {"edit_revision", rev},
                {"ime_gen", gen}, {"expires_at", now + 10000}, {"mode", mode}};
  }
  void append(uint64_t seq, int64_t offset, std::string text) {
    w.handleAppend(Json{{"write_id", "w-1"}, {"grant_id", "g-1"}, {"seq", seq}, {"offset_utf16", offset}, {"text", text}});
  }
  // Needs at least one sent message, since back() on an empty vector is undefined.
  const Json& last() const { return sink.sent.back(); }

  Sink sink;
  support::RecordingLog log;
  // Keeps references to sink and log, so both are declared above it.
  AutoWriteController w{sink, log};
  std::shared_ptr<Field> field = std::make_shared<Field>();
  double now = 1e6;
  uint64_t gen = 3;
  int completed = 0;
};

TEST_F(AutoWriteTest, BeginRefusals) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no context", [](Json& m) { m["context_id"] = ""; }, "invalid_begin"},
      {"bad mode", [](Json& m) { m["mode"] = "fast"; }, "invalid_begin"},
      {"expired", [this](Json& m) { m["expires_at"] = now; }, "expired"},
      {"revision one behind", [](Json& m) { m["edit_revision"] = 3; }, "context_mismatch"},
      {"other generation", [](Json& m) { m["ime_gen"] = 2; }, "context_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils one member of a valid begin. A refusal stores no grant, so the next case
    // does not meet write_busy.
    Json m = begin();
    c.edit(m);
    w.handleBegin(m);
    EXPECT_EQ(last()["ok"], false);
    EXPECT_EQ(last()["reason"], c.reason);
  }
  field->text = u"x";
  w.handleBegin(begin());
  EXPECT_EQ(last()["reason"], "not_empty_or_busy");
  field->text.clear();
  w.handleBegin(begin());
  EXPECT_EQ(last(), (Json{{"t", "ime.write.begun"}, {"write_id", "w-1"}, {"grant_id", "g-1"}, {"ok", true}, {"reason", ""}}));
  // Even the very same begin is refused while its write runs.
  w.handleBegin(begin());
  EXPECT_EQ(last()["reason"], "write_busy");
}

TEST_F(AutoWriteTest, AppendsAckRunningTotalsRepeatsAndConflicts) {
  w.handleBegin(begin());
  // Two characters of one unit each; the comma adds 1 and the emoji a surrogate pair, hence 5
  // further down.
  append(1, 0, "你好");
  EXPECT_EQ(last()["applied_utf16"], 2);
  append(2, 2, "，");
  append(3, 3, "😀");
  EXPECT_EQ(last()["applied_utf16"], 5);
  append(3, 3, "😀");  // a repeat is acknowledged again
  EXPECT_EQ(last()["t"], "ime.write.applied");
  EXPECT_EQ(last()["applied_utf16"], 5);
  EXPECT_EQ(Field::utf8(field->text), "你好，😀");
  // The acknowledged number with other text is a conflict. The 5 units already typed remain in the
  // reported total.
  append(3, 3, "x");
  EXPECT_EQ(last(), (Json{{"t", "ime.write.stop"}, {"write_id", "w-1"}, {"applied_utf16", 5}, {"reason", "seq_conflict"}}));
  EXPECT_FALSE(w.isWriting());
}

TEST_F(AutoWriteTest, SeqMismatchAndPasteDuringLiveWrite) {
  w.handleBegin(begin());
  append(1, 1, "a");
  EXPECT_EQ(last()["reason"], "seq_mismatch");
  // Offsets that are no integer of the field: missing, or far out of range.
  for (const Json& offset : {Json(), Json("0"), Json(1e300), Json(-1e300), Json(uint64_t{1} << 63)}) {
    // The stop before this ended the write, so each offset needs a new begin. It is accepted
    // because nothing has been typed yet.
    w.handleBegin(begin());
    Json m{{"write_id", "w-1"}, {"grant_id", "g-1"}, {"seq", 1}, {"text", "a"}};
    if (!offset.is_null()) m["offset_utf16"] = offset;
    w.handleAppend(m);
    // The three numbers all read as -1 and fail the comparison with 0 applied units; a missing or
    // string offset is turned away earlier.
    EXPECT_EQ(last()["reason"], offset.is_number() ? "seq_mismatch" : "invalid_append") << offset.dump();
  }
  EXPECT_TRUE(field->text.empty());
  append(1, 0, "a");  // no write: ignored
  EXPECT_TRUE(field->text.empty());
  w.handleBegin(begin());
  append(1, 0, "ab");
  // Six units more put the caret at 8 while the write has typed 2. The next append names the right
  // offset, so it is fieldCheck that notices.
  field->text += u"pasted";
  append(2, 2, "c");
  EXPECT_EQ(last()["reason"], "client_state_changed");
  EXPECT_EQ(last()["applied_utf16"], 2);
  EXPECT_EQ(log.matching("auto_write_verify_fail").back(), "auto_write_verify_fail why=caret caret=8 expected=2 len=8");
}

TEST_F(AutoWriteTest, PlaybackTypesOneClusterPerTickAndFinishCompletesOnce) {
  w.handleBegin(begin("playback"));
  const std::string family = "👨‍👩‍👧";  // one cluster of five code points
  const std::string flag = "🇯🇵";
  // Three clusters: "a" is 1 unit, the family is three pairs and two joiners (3 * 2 + 2 = 8), and
  // the flag is two pairs (4).
  append(1, 0, "a" + family + flag);
  // The one message is the answer to begin.
  EXPECT_EQ(sink.sent.size(), 1u);  // nothing until typed
  // Finishing early only marks the source as ended; completion waits for the third tick.
  w.handleFinish(Json{{"write_id", "w-1"}});
  EXPECT_TRUE(w.tickPlayback());
  EXPECT_EQ(Field::utf8(field->text), "a");
  EXPECT_TRUE(w.tickPlayback());
  EXPECT_EQ(Field::utf8(field->text), "a" + family);
  EXPECT_EQ(completed, 0);
  EXPECT_TRUE(w.tickPlayback());
  EXPECT_EQ(last()["applied_utf16"], 1 + 8 + 4);
  EXPECT_EQ(completed, 1);
  EXPECT_FALSE(w.isWriting());
  EXPECT_FALSE(w.tickPlayback());
}

TEST_F(AutoWriteTest, OddCaretDuringAWriteDoesNotStopIt) {
  w.handleBegin(begin());
  append(1, 0, "a");
  field->state.inInputBand = false;  // one caret rectangle outside the band
  append(2, 1, "b");
  EXPECT_EQ(last()["t"], "ime.write.applied");
  EXPECT_EQ(last()["applied_utf16"], 2);
  // Unlike the band, the bundle flag is checked again at each chunk, so this stops the write.
  field->state.bundleOK = false;
  append(3, 2, "c");
  EXPECT_EQ(last()["reason"], "client_state_changed");
}

TEST_F(AutoWriteTest, PrepareAndStops) {
  w.handlePrepare(Json{{"attempt_id", "att-1"}, {"ime_gen", gen}});
  EXPECT_EQ(last()["ok"], true);
  EXPECT_EQ(last()["edit_revision"], 4);
  field->state.inInputBand = false;  // the caret in WeChat's search box
  w.handlePrepare(Json{{"attempt_id", "att-2"}, {"ime_gen", gen}});
  EXPECT_EQ(last()["reason"], "not_ready");
  // A wrong generation gets the short answer, without context or caret.
  w.handlePrepare(Json{{"attempt_id", "att-3"}, {"ime_gen", gen - 1}});
  EXPECT_EQ(last(), (Json{{"t", "ime.write.ready"}, {"attempt_id", "att-3"}, {"ok", false}, {"reason", "no_active_owner"}}));
  field->state.inInputBand = true;
  w.handleBegin(begin());
  w.handlePrepare(Json{{"attempt_id", "att-4"}, {"ime_gen", gen}});  // stateless: answers during a write too
  EXPECT_EQ(last()["ok"], true);
  w.handleRemoteStop(Json{{"write_id", "other"}});
  EXPECT_TRUE(w.isWriting());
  // Takes the same path as an internal stop, so the remote side is told.
  w.cancelLocal("context_changed");
  EXPECT_EQ(last()["reason"], "context_changed");
  EXPECT_EQ(log.lines().back(), "auto_write_stop reason=context_changed applied=0");
}

}  // namespace
}  // namespace quornell::im::link
