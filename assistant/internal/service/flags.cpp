/*
 * Turns command-line arguments into a Flags value, driven by one table that ties a flag's name to
 * the member it fills. Parsing overwrites the given defaults argument by argument and gives up at
 * the first error or help request. The usage text walks the same table, so a new text flag needs a
 * member and a row here. Paths are stored unchecked while parsing; check_paths judges them as a
 * separate step.
 */
#include "assistant/internal/service/flags.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "shared/base/files.h"

namespace quornell::service {
namespace {

struct FlagSpec {
  std::string_view name;
  std::string Flags::*text;  // nullptr for the switch
  std::string_view help;
};

// In name order, as the usage lists them.
constexpr std::array<FlagSpec, 10> kSpecs{{
    {"agent-dsh", &Flags::agent_dsh, "分发模式：包内 DSH 入口的绝对路径"},
    {"agent-node", &Flags::agent_node,
     "分发模式：包内 Node 的绝对路径（与 --agent-dsh 同时给出，优先于配置文件）"},
    {"config", &Flags::config, "配置文件（0600）"},
    {"dataplane-mcp", &Flags::dataplane_mcp, "quornell-mcp 程序的绝对路径（必填）"},
    {"dataplane-root", &Flags::dataplane_root, "数据面的数据根（里面有 control.sock）"},
    {"log", &Flags::log, "日志文件"},
    {"outbound-log", &Flags::outbound_log, "外发记录（0600）"},
    {"owner-stdin", nullptr, "由主应用持有 stdin：stdin 关闭时正常退出"},
    {"run", &Flags::run, "socket 目录"},
    {"state", &Flags::state, "状态目录（事件游标）"},
}};

const FlagSpec* find_spec(std::string_view name) {
  for (const auto& spec : kSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Any other spelling, including the empty value of "-owner-stdin=", gives nullopt, which
// parse_flags reports as an error.
std::optional<bool> parse_bool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

bool absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

Flags default_flags(const std::string& home) {
  const std::string app = base::join_path(home, "Library/Application Support/quornell");
  Flags f;
  f.dataplane_root = base::join_path(app, "data");
  f.config = base::join_path(app, "config.json");
  f.state = base::join_path(app, "state");
  f.outbound_log = base::join_path(app, "outbound.jsonl");
  f.run = base::join_path(app, "run");
  f.log = base::join_path(home, "Library/Logs/quornell/assistant.log");
  return f;
}

std::string usage_text(const Flags& defaults) {
  std::string out = "Usage of quornell-assistant:\n";
  for (const auto& spec : kSpecs) {
    out += "  -";
    out += spec.name;
    if (spec.text) out += " string";
    out += "\n    \t";
    out += spec.help;
    if (spec.text && !(defaults.*spec.text).empty()) {
      out += " (default \"" + defaults.*spec.text + "\")";
    }
    out += '\n';
  }
  return out;
}

ParseResult parse_flags(std::span<const std::string> args, Flags flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ("-" included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return FlagError{"bad flag syntax: " + std::string(arg)};
    std::optional<std::string_view> value;
    // Only the first "=" splits: "--config=/a=b" gives the value "/a=b". "--config=" gives a
    // present but empty value, so the next argument is not consumed.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const std::string name(body);
    const FlagSpec* spec = find_spec(name);
    if (!spec) {
      if (name == "h" || name == "help") return HelpRequested{};
      return FlagError{"flag provided but not defined: -" + name};
    }
    if (!spec->text) {
      // A switch never looks at the next argument: in "-owner-stdin false" it turns on, and
      // "false" then ends parsing as a non-flag.
      const auto on = value ? parse_bool(*value) : std::optional<bool>(true);
      if (!on) {
        return FlagError{"invalid boolean value \"" + std::string(*value) + "\" for -" + name + ": parse error"};
      }
      // A switch's table row has no member pointer, so the target is fixed here; a second switch
      // would need its own branch.
      flags.owner_stdin = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return FlagError{"flag needs an argument: -" + name};
      // The next argument is taken even if it starts with a dash: "--log --run" sets the log to
      // "--run".
      value = args[++i];
    }
    flags.*spec->text = std::string(*value);
  }
  return ParsedFlags{std::move(flags)};
}

std::string check_paths(const Flags& flags) {
  if (!absolute(flags.dataplane_mcp)) return "必须用 --dataplane-mcp 指定 quornell-mcp 程序的绝对路径";
  const bool node = !flags.agent_node.empty();
  const bool dsh = !flags.agent_dsh.empty();
  // Leaving out both is accepted; the first test catches one without the other, the second a pair
  // with a relative path.
  if (node != dsh || (node && (!absolute(flags.agent_node) || !absolute(flags.agent_dsh)))) {
    return "--agent-node 与 --agent-dsh 必须同时给出，且都是绝对路径";
  }
  return "";
}

}  // namespace quornell::service
