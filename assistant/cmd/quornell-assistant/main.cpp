// quornell-assistant: the reply-assistant background service.
#include "assistant/internal/service/service.h"
#include "shared/base/files.h"

int main(int argc, char** argv) {
  quornell::service::Process process;
  // Skips argv[0], the program name; with argc 0 there is nothing to skip and the list stays
  // empty.
  process.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  process.build_channel = QUORNELL_BUILD_CHANNEL;
  process.home = quornell::base::home_dir();
  return quornell::service::run_service(process);
}
