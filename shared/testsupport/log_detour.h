// Test support: the ways a log's path can be made to lead elsewhere, shared by the tests of every program's
// log. A scene holds a victim folder with "victim.txt" ("theirs\n") beside the log's own private folder;
// a detour puts a link where the log or its folder was.
//
//   for (const auto& d : testsupport::log_detours()) {
//     testsupport::LogDetourScene scene(dir, log_path);
//     ... write a first line when d.after_first_line ...
//     ASSERT_TRUE(scene.apply(d));
//     ... write a line ...
//     EXPECT_TRUE(scene.victim_untouched());
//   }
#pragma once

#include <string>
#include <vector>

#include "shared/testsupport/temp_dir.h"

namespace quornell::testsupport {

struct LogDetour {
  const char* name;
  bool whole_folder;      // the log folder becomes a link to the victim folder, else the log file leads away
  bool second_name;       // the log file becomes a second (hard) name of victim.txt, else a symbolic link
  bool after_first_line;  // made after a first line reached the log (swapped in while the program runs)
};

// Linked file, second name and linked folder, each made before the first line and after it.
std::vector<LogDetour> log_detours();

class LogDetourScene {
 public:
  // Makes "<dir>/victim" with victim.txt and the private folder of `log_path` (0700, with parents).
  LogDetourScene(const TempDir& dir, std::string log_path);

  // Removes the log (and, for a whole-folder detour, its folder) and puts the detour there.
  bool apply(const LogDetour& d);
  // victim.txt still holds "theirs\n" and nothing else appeared in the victim folder.
  bool victim_untouched() const;
  // The log's text, "" when it is missing.
  std::string log_text() const;

 private:
  std::string log_;
  std::string folder_;
  std::string victim_dir_;
};

}  // namespace quornell::testsupport
