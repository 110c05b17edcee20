// The settings app's client of the reply assistant's admin socket admin.sock.
//
// Every call opens one connection, says hello with the settings app's capability set, sends one request,
// reads one answer and closes the connection; nothing is kept between calls, so any number of calls may
// run at once from different threads. The caller's context bounds the whole exchange: its deadline, or 3 s
// when it has none, and ending it closes the connection at once.
//
// Errors. Three fixed errors are shared with the host and envelope clients and recognised by identity
// (base::is): kErrNotRunning, kErrUnsupported, and a RemoteError (is(err, kErrRemote)) whose code() is the
// server's own snake_case refusal. The history, health and media calls go through the local settings
// envelope (local_client.h) and fail with bare codes instead ("history_unavailable", "config_conflict", ...;
// the error's text and code are that code).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataplane/ui/replyassistant/records.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::replyassistant {

extern const base::Error kErrNotRunning;   // "reply assistant is not running"
extern const base::Error kErrUnsupported;  // "reply assistant does not offer the capabilities this UI needs"
extern const base::Error kErrRemote;       // the cause of every RemoteError

// "reply assistant rejected the request: <code>", with code() the code.
base::Error RemoteError(std::string code);
// An error whose text and code are both `code`.
base::Error CodeError(std::string code);

// The largest admin answer line, its newline included.
inline constexpr size_t kAdminMaxLine = 1'048'576;

// ~/Library/Application Support/quornell/run/admin.sock; fails when the home folder is unknown.
base::Result<std::string> DefaultSocketPath();

// The socket-file check run before any connection: an absolute path to a socket of the user with mode
// 0600. A relative path is refused without touching the file system.
base::Status validate(const std::string& path);

class Client {
 public:
  std::string SocketPath{};
  // Times the 3 s deadlines; the system clock when not set.
  base::Clock* Clock = nullptr;

  base::Status validate() const { return replyassistant::validate(SocketPath); }

  // The plain exchange: hello, one request, one answer (see the methods below for what each sends).
  base::Result<AdminResponse> call(const base::Context& ctx, AdminRequest request) const;

  base::Result<replyassistant::Status> Status(const base::Context& ctx) const;
  base::Result<replyassistant::Config> Config(const base::Context& ctx) const;
  // The saved configuration.
  base::Result<replyassistant::Config> SetConfig(const base::Context& ctx, const Patch& patch) const;
  base::Result<replyassistant::Status> SetOutbound(const base::Context& ctx, bool enabled) const;
  base::Result<OutboundPage> Outbound(const base::Context& ctx, int64_t offset, int64_t limit) const;
  base::Result<ProviderProbe> TestProvider(const base::Context& ctx, const Provider& provider) const;
  base::Result<ProviderModels> ListProviderModels(const base::Context& ctx, const Provider& provider) const;
  base::Result<ProviderProbe> TestVoiceRecognition(const base::Context& ctx,
                                                   const VoiceRecognition& voice) const;
  base::Status RunGroupNow(const base::Context& ctx, const std::string& conversation, const std::string& mode,
                           const std::string& scheduleId) const;
  base::Result<GroupTestResult> TestGroupRule(const base::Context& ctx, const GroupRule& rule,
                                              const std::string& mode, const std::string& scheduleId) const;
  base::Status RunPlanNow(const base::Context& ctx, const std::string& targetId,
                          const std::string& scheduleId) const;
  base::Result<GroupTestResult> TestPlan(const base::Context& ctx, const PlanTarget& target,
                                         const std::string& scheduleId, bool saveDraft) const;
  base::Result<WeChatTitleInfo> CurrentWeChatTitle(const base::Context& ctx) const;
  base::Result<ExtMCPProbe> ExtMCPTest(const base::Context& ctx, const ExternalMCPServer& server) const;
  base::Result<std::vector<ExtMCPToolInfo>> ExtMCPTools(const base::Context& ctx,
                                                        const ExternalMCPServer& server) const;
  base::Result<replyassistant::AccountStatus> AccountStatus(const base::Context& ctx) const;
  base::Result<replyassistant::AccountStatus> AccountLogin(const base::Context& ctx,
                                                           const AccountAuthInput& in) const;
  base::Result<replyassistant::AccountStatus> AccountRegister(const base::Context& ctx,
                                                              const AccountAuthInput& in) const;
  base::Result<replyassistant::AccountStatus> AccountRefresh(const base::Context& ctx,
                                                             bool forceRotate) const;
  base::Result<replyassistant::AccountStatus> AccountActivateOfficial(const base::Context& ctx) const;
  base::Result<replyassistant::AccountStatus> AccountSelectModel(const base::Context& ctx,
                                                                 const std::string& model) const;
  base::Result<replyassistant::AccountStatus> AccountLogout(const base::Context& ctx) const;

  // History, health and media, through the local settings envelope on SocketPath. Arguments are checked
  // before any connection ("invalid_request"); failures carry the codes listed in the file comment.
  base::Result<HistoryPage> HistoryList(const base::Context& ctx, HistoryQuery query) const;
  base::Result<HistoryPage> HistoryChanges(const base::Context& ctx, uint64_t since, int64_t limit) const;
  base::Status HistoryDelete(const base::Context& ctx, const std::string& recordId) const;
  base::Status HistoryClear(const base::Context& ctx, uint64_t through) const;
  base::Result<HistoryHealth> HistoryHealthGet(const base::Context& ctx) const;
  base::Result<HistoryHealth> HistoryHealthCheck(const base::Context& ctx) const;
  base::Result<HistoryHealth> HistoryHealthAcknowledge(const base::Context& ctx,
                                                       uint64_t gapGeneration) const;
  base::Result<MediaSnapshot> MediaConfig(const base::Context& ctx) const;
  base::Result<MediaSaved> SaveMediaConfig(const base::Context& ctx, const MediaChange& change) const;
};

// The canonical decimal text of an unsigned 64-bit integer above 0: digits only, no sign, no leading zero.
bool mediaRevision(std::string_view revision);
// The error mapping of the history and health calls, and of the media calls (`save` for a save).
base::Error historyError(const base::Error& err);
base::Error mediaError(const base::Error& err, bool save);

}  // namespace quornell::replyassistant
