/*
 * Builds the folders for a detour, puts a link in place of the log or its folder, and reports
 * afterwards what reached the victim. The constructor has to run before apply, because the links
 * point at the victim folder and file it creates.
 */
#include "shared/testsupport/log_detour.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/base/files.h"

namespace quornell::testsupport {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<LogDetour> log_detours() {
  std::vector<LogDetour> out;
  // Two rounds of three kinds give six detours, the ones made before the first line coming first.
  for (bool after : {false, true}) {
    out.push_back({after ? "linked file, swapped in" : "linked file", false, false, after});
    out.push_back({after ? "second name, swapped in" : "second name", false, true, after});
    out.push_back({after ? "linked folder, swapped in" : "linked folder", true, false, after});
  }
  return out;
}

LogDetourScene::LogDetourScene(const TempDir& dir, std::string log_path)
    : log_(std::move(log_path)), folder_(base::dir_name(log_)), victim_dir_(dir.file("victim")) {
  stdfs::create_directories(victim_dir_);
  ::chmod(victim_dir_.c_str(), 0700);
  std::ofstream(victim_dir_ + "/victim.txt") << "theirs\n";
  (void)base::make_dirs(folder_);
}

bool LogDetourScene::apply(const LogDetour& d) {
  std::error_code ec;
  // The error is dropped because the log need not exist yet; the path must be free, since creating
  // a link fails on an existing name.
  stdfs::remove(log_, ec);
  if (d.whole_folder) {
    stdfs::remove_all(folder_, ec);
    return ::symlink(victim_dir_.c_str(), folder_.c_str()) == 0;
  }
  const std::string victim = victim_dir_ + "/victim.txt";
  return (d.second_name ? ::link(victim.c_str(), log_.c_str()) : ::symlink(victim.c_str(), log_.c_str())) == 0;
}

bool LogDetourScene::victim_untouched() const {
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(victim_dir_)) {
    (void)e;
    ++entries;
  }
  // Both halves matter: through a linked folder a new log would raise the count to 2, while
  // through a linked file the count stays 1 and only the text changes.
  return entries == 1 && slurp(victim_dir_ + "/victim.txt") == "theirs\n";
}

std::string LogDetourScene::log_text() const { return slurp(log_); }

}  // namespace quornell::testsupport
