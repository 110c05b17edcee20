// Streamed drafting, in process (no network): how soon the first reply character reaches the callback
// after the first byte of the answer arrives, and the throughput of the streaming verdict parser and of
// the strict UTF-8 gate. Run by hand: <build>/bench/stream_bench
//
// FirstReplyLatency/<kind> reads a whole event stream (OpenAI-compatible 0, Anthropic-compatible 1) from
// memory through the gate, the event reader and the parser; its time column is the span from the first
// body read that returned bytes to the first callback. ParserThroughput/<fragment bytes> and
// GateThroughput/<read bytes> report MB/s in their bytes_per_second column.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "assistant/internal/generate/sse_consume.h"
#include "assistant/internal/generate/stream_parser.h"
#include "assistant/internal/streamgate/reader.h"
#include "shared/base/json.h"

namespace quornell::generate {
namespace {

using Clock = std::chrono::steady_clock;

// A body served from memory in reads of at most `piece` bytes; notes when the first bytes went out.
class MemoryBody final : public streamgate::Body {
 public:
  MemoryBody(const std::string& data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    if (k > 0 && !first_) first_ = Clock::now();
    return k;
  }
  base::Status Close() override { return base::ok(); }
  std::optional<Clock::time_point> first() const { return first_; }

 private:
  const std::string& data_;
  size_t piece_;
  size_t pos_ = 0;
  std::optional<Clock::time_point> first_;
};

const std::string kAnswer = R"({"verdict":"reply","text":"好的，我七点到楼下，等我一下 😀"})";

// The event stream of kAnswer in three-character content deltas.
std::string eventStream(bool anthropic) {
  std::u32string chars;
  std::string out;
  if (anthropic) {
    out += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n";
    out += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0}\n\n";
  }
  std::string answer = kAnswer;
  for (size_t i = 0; i < answer.size();) {
    size_t len = 0;
    for (int c = 0; c < 3 && i + len < answer.size(); ++c) {
      unsigned char b = static_cast<unsigned char>(answer[i + len]);
      len += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
    std::string piece = answer.substr(i, len);
    i += len;
    base::Json data = anthropic
        ? base::Json{{"type", "content_block_delta"}, {"index", 0},
                     {"delta", base::Json{{"type", "text_delta"}, {"text", piece}}}}
        : base::Json{{"choices", base::Json::array({base::Json{{"index", 0}, {"delta", base::Json{{"content", piece}}}}})}};
    if (anthropic) out += "event: content_block_delta\n";
    out += "data: " + data.dump() + "\n\n";
  }
  out += anthropic ? "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n" : "data: [DONE]\n\n";
  return out;
}

void FirstReplyLatency(benchmark::State& state) {
  const bool anthropic = state.range(0) == 1;
  const std::string stream = eventStream(anthropic);
  base::Context ctx = base::Context::background();
  for (auto _ : state) {
    MemoryBody body(stream, 64);
    streamgate::StrictUTF8Reader reader(body);
    std::optional<Clock::time_point> first_reply;
    ReplyJSONStreamParser parser([&](std::string_view) {
      if (!first_reply) first_reply = Clock::now();
    });
    Usage usage;
    std::string reason = consumeSSE(ctx, anthropic ? kKindAnthropic : kKindOpenAI, reader, parser, usage);
    benchmark::DoNotOptimize(reason);
    if (!first_reply || !body.first()) {
      state.SkipWithError("no reply character was handed out");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*first_reply - *body.first()).count());
  }
}
BENCHMARK(FirstReplyLatency)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// An answer of about 1 MiB: the verdict, a long skipped value with escapes and nesting, and the text.
std::string bigAnswer() {
  std::string notes;
  while (notes.size() < (1u << 20)) notes += R"(中文 \"quoted\" \u4e2d {[x]} )";
  return R"({"verdict":"reply","notes":")" + notes + R"(","meta":{"a":[1,2,{"b":"}"}]},"text":")" +
         std::string(400, 'a') + R"("})";
}

void ParserThroughput(benchmark::State& state) {
  const std::string answer = bigAnswer();
  const size_t piece = size_t(state.range(0));
  for (auto _ : state) {
    size_t handed = 0;
    ReplyJSONStreamParser parser([&](std::string_view d) { handed += d.size(); });
    for (size_t i = 0; i < answer.size(); i += piece) parser.Feed(std::string_view(answer).substr(i, piece));
    StreamOutcome out = parser.Finish("");
    if (!out.result.Complete) state.SkipWithError("the answer did not parse");
    benchmark::DoNotOptimize(handed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.size()));
}
BENCHMARK(ParserThroughput)->Arg(16)->Arg(256)->Arg(4096);

void GateThroughput(benchmark::State& state) {
  const std::string data = bigAnswer();
  const size_t piece = size_t(state.range(0));
  std::string buf(8192, '\0');
  for (auto _ : state) {
    MemoryBody body(data, piece);
    streamgate::StrictUTF8Reader reader(body);
    size_t total = 0;
    for (;;) {
      streamgate::ReadResult r = reader.Read(buf.data(), buf.size());
      total += r.n;
      if (r.eof || r.failed()) break;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(GateThroughput)->Arg(7)->Arg(4096);

}  // namespace
}  // namespace quornell::generate
