// The command line of quornell-assistant.
//
// A flag is written with one or two leading dashes; a text flag takes its value after "=" or as the next
// argument; the one switch (owner-stdin) takes no value, or "=true"/"=false". Parsing stops at the first
// argument that is not a flag, or after "--"; a flag given twice keeps its last value. Defaults lie under
// the application folder <home>/Library/Application Support/quornell, the log under
// <home>/Library/Logs/quornell.
#pragma once

#include <span>
#include <string>
#include <variant>

namespace quornell::service {

struct Flags {
  std::string dataplane_root;  // data root of the outside data service (holds control.sock)
  std::string dataplane_mcp;   // absolute path of quornell-mcp; required
  std::string config;          // the configuration file
  std::string state;           // the state folder
  std::string outbound_log;    // the outbound log
  std::string run;             // folder of ime.sock, screen.sock and admin.sock
  std::string log;             // the service log file
  std::string agent_node;      // the bundled Node runtime; given together with agent_dsh
  std::string agent_dsh;       // the bundled agent entry script
  bool owner_stdin = false;    // standard input is held by the owner; its end stops the service
};

// The defaults for a home folder.
Flags default_flags(const std::string& home);

// The usage text: every flag with its kind, help text and default.
std::string usage_text(const Flags& defaults);

struct ParsedFlags {
  Flags flags;
};
struct HelpRequested {};  // -h, -help (or --h, --help): print the usage, status 0
struct FlagError {        // unknown flag or bad value: print the message and the usage on stderr, status 2
  std::string message;
};
using ParseResult = std::variant<ParsedFlags, HelpRequested, FlagError>;

// Parses the arguments after the program name over `defaults`.
ParseResult parse_flags(std::span<const std::string> args, Flags defaults);

// The path checks done after the log is open: the standard-error text of the first failed check, or ""
// when the paths are fine. Absolute means the first byte is "/".
std::string check_paths(const Flags& flags);

}  // namespace quornell::service
