// quornell-title-fixture: synthetic WeChat main windows as PNG files, for tests and by hand.
//
//   quornell-title-fixture --out=FILE [--title=TEXT] [--width=877] [--height=737] [--scale=2] [--dark]
//                          [--toolbar=POINTS] [--panes=2] [--confidence=1]
//       draws a window (see screen-helper/synthetic/window.h) and writes it to FILE as PNG.
//   quornell-title-fixture --read=FILE --width=W --height=H
//       reads the title of a window image of W × H points with the glyph-code recogniser and prints
//       one JSON object: {"reason": ..., "text": ..., "lowConfidenceText": ..., "minConfidence": ...}.
//
// Exit status: 0 on success (a read that finds no title is a success), 2 for a bad command line, 1 when
// drawing, writing or reading the file fails.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "screen-helper/platform/glyph_recognizer.h"
#include "screen-helper/synthetic/window.h"
#include "screen-helper/title/recognition.h"
#include "shared/base/json.h"
#include "shared/render/png.h"

namespace {

using namespace quornell;

struct Options {
  std::string out, read;
  screen::synthetic::WindowSpec spec;
};

template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag, std::string_view& v) {
      if (!a.starts_with(flag)) return false;
      v = a.substr(flag.size());
      return true;
    };
    std::string_view v;
    bool good = true;
    if (value("--out=", v)) o.out = v;
    else if (value("--read=", v)) o.read = v;
    else if (value("--title=", v)) o.spec.title = v;
    else if (value("--width=", v)) good = number(v, o.spec.width);
    else if (value("--height=", v)) good = number(v, o.spec.height);
    else if (value("--scale=", v)) good = number(v, o.spec.scale);
    else if (value("--toolbar=", v)) good = number(v, o.spec.toolbar);
    else if (value("--panes=", v)) good = number(v, o.spec.panes) && o.spec.panes >= 1 && o.spec.panes <= 4;
    else if (value("--confidence=", v)) good = number(v, o.spec.titleConfidence);
    else if (a == "--dark") o.spec.dark = true;
    else good = false;
    if (!good) {
      std::cerr << "quornell-title-fixture: bad argument " << a << "\n";
      return std::nullopt;
    }
  }
  if (o.out.empty() == o.read.empty()) {
    std::cerr << "quornell-title-fixture: give exactly one of --out= and --read=\n";
    return std::nullopt;
  }
  return o;
}

int draw(const Options& o) {
  auto bitmap = screen::synthetic::renderWindow(o.spec);
  if (!bitmap) {
    std::cerr << "quornell-title-fixture: " << bitmap.error().message() << "\n";
    return 1;
  }
  if (auto st = render::writePng(*bitmap, o.out); !st) {
    std::cerr << "quornell-title-fixture: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

int read(const Options& o) {
  auto bitmap = render::readPng(o.read);
  if (!bitmap) {
    std::cerr << "quornell-title-fixture: " << bitmap.error().message() << "\n";
    return 1;
  }
  screen::platform::GlyphRecognizer recognizer;
  screen::title::TitleOCRWorker worker;
  screen::title::TitleReader reader(recognizer, worker);
  screen::title::TitleRead r = reader.recognizeTitle(*bitmap, {o.spec.width, o.spec.height});
  base::Json out = base::Json::object();
  out["reason"] = r.reason;
  if (r.text) out["text"] = *r.text;
  if (r.lowConfidenceText) out["lowConfidenceText"] = *r.lowConfidenceText;
  out["minConfidence"] = static_cast<double>(r.minConfidence);
  std::cout << base::write_canonical(out) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return 2;
  return options->out.empty() ? read(*options) : draw(*options);
}
