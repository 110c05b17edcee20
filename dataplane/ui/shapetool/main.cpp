// quornell-answer-shapes: prints the shape of every record answer of the reply-assistant service, by method.
#include <cstdio>

#include "dataplane/ui/reply_assistant_service.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: quornell-answer-shapes\n");
    return 2;
  }
  std::printf("%s\n", quornell::ui::ReplyAnswerShapes().dump(1).c_str());
  return 0;
}
