/*
 * Validates a runner's options, admits one operation at a time and carries out the check that
 * makes a runner available for a provider. Check() passes the gate in begin(), publishes
 * "checking" and calls check(), which writes the profile, queries the programs through command()
 * and stores its findings under mu_ after the last test. An error travels back to Check(), where
 * checkFailure() turns it into the published status. busy_ and op_ tie the gate to Close(), which
 * cancels the admitted operation and waits for its Admission to end.
 */
#include "assistant/internal/agentrun/runner.h"

#include <charconv>

#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/agentrun/launcher.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::agentrun {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(90);
constexpr int kDefaultToolCalls = 12;

// An embedded NUL is refused because a C call would stop at it: "/m\0x" would reach the system as
// "/m".
bool absolute(const std::string& p) { return !p.empty() && p.front() == '/' && p.find('\0') == std::string::npos; }

// The digit loop refuses a minus sign, which from_chars would accept; a value too large for
// int64_t fails through `ec`.
bool number(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Named JSON fields keep neighbouring values apart, and a change of the API key alone gives
// another fingerprint.
std::array<uint8_t, 32> providerFingerprint(const config::Provider& p) {
  base::JsonObjectWriter w;
  w.field("id", p.id).field("kind", p.kind).field("baseURL", p.base_url).field("model", p.model).field("apiKey", p.api_key);
  return base::sha256(w.str());
}

bool nodeSupported(std::string_view raw) {
  const std::string text = base::trim_space(raw);
  std::string_view s = text;
  if (!s.starts_with('v')) return false;
  s.remove_prefix(1);
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || !number(s.substr(0, dot), parts[i])) return false;
    s.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return parts[0] > 24 || (parts[0] == 24 && parts[1] > 8);
}

// The first match wins: an error that is both ErrIsolation and kErrDeadline is reported as
// "isolation_failed".
std::string checkReason(const base::Error& err) {
  if (base::is(err, ErrVersion)) return "version_mismatch";
  if (base::is(err, ErrConfig)) return "profile_mismatch";
  if (base::is(err, ErrIsolation)) return "isolation_failed";
  if (base::is(err, base::kErrCanceled)) return "canceled";
  if (base::is(err, base::kErrDeadline)) return "timeout";
  return "check_failed";
}

agentrun::Status checkFailure(const base::Error& err) { return {false, checkReason(err), "", StrayEntry(err)}; }

base::Result<std::unique_ptr<Runner>> Runner::New(Options opts) {
  // Only an exact 0 selects a default; a cap of -1 stays -1 and fails the range test below.
  if (opts.timeout == std::chrono::milliseconds(0)) opts.timeout = kDefaultTimeout;
  if (opts.tool_call_limit == 0) opts.tool_call_limit = kDefaultToolCalls;
  const bool ok = opts.timeout >= std::chrono::seconds(30) && opts.timeout <= std::chrono::seconds(300) &&
                  opts.tool_call_limit >= 1 && opts.tool_call_limit <= 30 && absolute(opts.state_dir) &&
                  absolute(opts.node_path) && absolute(opts.dsh_path) && absolute(opts.mcp_path) &&
                  absolute(opts.data_root);
  if (!ok) return base::fail(ErrConfig);
  return std::make_unique<Runner>(std::move(opts));
}

agentrun::Status Runner::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// "tool_violation" makes begin() refuse from then on; after another reason a later Check() can
// still succeed.
void Runner::unavailable(std::string reason, std::string path) {
  std::lock_guard lock(mu_);
  if (reason == "tool_violation") blocked_ = true;
  status_ = {false, std::move(reason), "", std::move(path)};
}

base::Result<Runner::Admission> Runner::begin(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_ || blocked_) return base::fail(ErrUnavailable);
  if (busy_) return base::fail(ErrBusy);
  if (ctx.done()) return base::fail(ctx.cause());
  busy_ = true;
  // A child context lets Close() cancel this operation without cancelling the caller's context.
  op_ = ctx.child();
  return Admission(this, op_);
}

// Clearing runner_ makes a second call, or the destructor of a moved-from gate, do nothing.
void Runner::Admission::end() {
  if (runner_ == nullptr) return;
  ctx_.cancel();
  Runner* r = std::exchange(runner_, nullptr);
  std::lock_guard lock(r->mu_);
  r->busy_ = false;
  r->op_ = base::Context::background();
  // Notifying under mu_ keeps Close() from returning, and its caller from destroying the runner,
  // while idle_ is still in use.
  r->idle_.notify_all();
}

// The wait releases mu_, which Admission::end() needs. A thread that holds an Admission must not
// call this, since it would wait for itself.
void Runner::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  status_ = {false, "closed", ""};
  if (busy_) op_.cancel();
  idle_.wait(lock, [this] { return !busy_; });
}

base::Result<std::string> Runner::command(const base::Context& ctx, const Layout& layout,
                                          std::vector<std::string> args) {
  agentrun::command c;
  c.executable = opts_.node_path;
  c.args = std::move(args);
  return runCommand(ctx, layout, c);
}

base::Status Runner::Check(const base::Context& ctx, const config::Provider& provider) {
  auto gate = begin(ctx);
  if (!gate) return base::fail(gate.error());
  {
    std::lock_guard lock(mu_);
    status_ = {false, "checking", ""};
  }
  base::Status st = check(gate->ctx().with_timeout(checkBound_), provider);
  // The failure is recorded while `gate` is still held, so it cannot overwrite the status of a
  // following operation.
  if (!st) {
    std::lock_guard lock(mu_);
    if (!closed_) status_ = checkFailure(st.error());  // a closed runner stays "closed"
  }
  return st;
}

base::Status Runner::check(const base::Context& ctx, const config::Provider& provider) {
  auto files = agentprofile::Files(provider, opts_.mcp_path, opts_.data_root, {});
  if (!files) return base::fail(because(ErrConfig, files.error()));
  auto layout = makeLayout(opts_.state_dir);
  if (!layout) return base::fail(layout.error());
  // `held` stays in scope until check() returns, across the profile writes and the commands.
  auto held = layout->lock();
  if (!held) return base::fail(held.error());
  {
    std::lock_guard profile(profileMu_);
    if (auto st = layout->clearLeftovers(opts_.log); !st) return st;
    if (auto st = layout->purge(); !st) return st;
    if (auto st = layout->writeProfile(*files); !st) return st;
  }
  // Stamped before the first command, so that a file replaced during a command shows up in the
  // closing comparison.
  auto stamps = observeResources(opts_);
  if (!stamps) return base::fail(stamps.error());

  auto node = command(ctx, *layout, {"--version"});
  if (!node) return base::fail(node.error());
  if (!nodeSupported(*node)) return base::fail(ErrVersion);
  auto version = command(ctx, *layout, {opts_.dsh_path, "--version"});
  if (!version) return base::fail(version.error());
  if (base::trim_space(*version) != kAgentVersion) return base::fail(ErrVersion);
  auto dump = command(ctx, *layout, {opts_.dsh_path, "--profile", "quornell-agent", "--dump-config"});
  if (!dump) return base::fail(dump.error());
  if (auto st = agentprofile::CheckDumpAgainstProfile(*dump, provider, opts_.mcp_path, opts_.data_root,
                                                      layout->profile, {});
      !st) {
    return base::fail(because(ErrConfig, st.error()));
  }
  {
    // The profile is proved again because profileMu_ was free while the commands ran.
    std::lock_guard profile(profileMu_);
    if (auto st = layout->checkProfile(*files); !st) return st;
  }

  std::lock_guard lock(mu_);
  // Close() may have come after the last command; testing under mu_ keeps a closed runner from
  // being published as available.
  if (closed_ || ctx.done()) return base::fail(ctx.done() ? ctx.cause() : base::kErrCanceled);
  // No member has been changed up to here, so a failed check leaves the earlier resources_,
  // files_, layout_ and fingerprint_ in place.
  if (!sameResources(opts_, *stamps)) return base::fail(because(ErrIsolation, base::Error("agent executables changed")));
  resources_ = std::move(*stamps);
  // Copied first, because the next line moves the set away.
  files_ = *files;
  activeFiles_ = std::move(*files);
  layout_ = *layout;
  fingerprint_ = providerFingerprint(provider);
  status_ = {true, "", std::string(kAgentVersion)};
  return base::ok();
}

}  // namespace quornell::agentrun
