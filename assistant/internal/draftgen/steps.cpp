// The module's own steps: coverage re-checks, input validation, the manual catch-up test, voice clips,
// the image provider, remote tools and their audit entries.
#include <algorithm>
#include <set>
#include <string>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/draftgen/run.h"
#include "assistant/internal/outbound/gate.h"

namespace quornell::draftgen {

// Helpers that a draft run calls around its model request, together with the instruction sent to
// the agent when the model names no missing fact. The checks answer with an empty string to go on
// or with a reason word that the caller turns into the outcome. The clip, image and remote tool
// helpers read the request, the assembled pack and the config, so the pack and the store id must
// be in place before they run. Audit entries go both to the gate and into the run's result.
const std::string_view kAgentInstruction =
    "现有证据不足以起草。请查本会话历史及用户以往做法或约定中的相关事实；工具调用不超过6次，再给出最终结论："
    "草稿、明确不回复或仍缺少信息。";

// clear() alone would drop the entries with their bytes as they were, so the bytes are zeroed
// first. Body is reached through a pointer: another holder of the same buffer sees the zeros too.
void wipeNativeImages(contextpack::Pack& pack) {
  for (contextpack::NativeImage& img : pack.Native) {
    if (img.Body) std::fill(img.Body->begin(), img.Body->end(), '\0');
  }
  pack.Native.clear();
}

// Only the newest known messages decide. With known messages at 10:00 and 10:05, the first is
// skipped and the second passes if the user replied after 10:05 or the pack covers it with the
// same identity, version and content hash. An empty list passes.
bool manualCaughtUp(const contextpack::Pack& pack, const std::vector<contextpack::Pending>& known) {
  base::Time newest;
  for (const contextpack::Pending& p : known) newest = std::max(newest, p.At);
  auto covered = [&pack](const contextpack::Pending& p) {
    // Without this, two messages that both lack ids could match each other on empty strings.
    if (p.IdentityID.empty() || p.VersionID.empty()) return false;
    return std::ranges::any_of(pack.Covered, [&p](const contextpack::Pending& c) {
      return c.IdentityID == p.IdentityID && c.VersionID == p.VersionID && c.ContentHash == p.ContentHash;
    });
  };
  for (const contextpack::Pending& p : known) {
    if (!p.At.is_zero() && p.At < newest) continue;  // older messages are not checked
    bool before_reply = !pack.RepliedAt.is_zero() && p.At < pack.RepliedAt;
    if (!before_reply && !covered(p)) return false;
  }
  return true;
}

// An ended context also yields an empty string, so callers must test for cancellation separately,
// as AgentRun does before and after the agent's run.
std::string DraftRun::coverageFailure() {
  if (ctx_.done()) return {};
  const dataplanectl::CoverageToken& token = req_.CoverageToken;
  if (token.IsInputProtocol()) {
    return d_.coverage->Current(req_.ConversationID, token) ? std::string() : std::string(kReasonStoreChanged);
  }
  return d_.coverage->Check(ctx_, req_.ConversationID, token).reason;
}

// Definite answers end the loop at once. Other errors are retried after a wait with no limit on
// attempts, so only a superseded run or an interrupted wait stops that.
std::string DraftRun::validateInput() {
  auto* validator = dynamic_cast<InputValidator*>(d_.assembler);
  if (!validator || !pack_.Input) return std::string(kReasonInputPending);
  for (;;) {
    if (Superseded()) return std::string(kReasonCanceled);
    base::Result<bool> valid = validator->ValidateInput(ctx_, *pack_.Input);
    if (valid) return *valid ? std::string() : std::string(kReasonInputChanged);
    const base::Error& err = valid.error();
    if (base::is(err, contextpack::ErrInputChanged)) return std::string(kReasonInputChanged);
    if (base::is(err, contextpack::ErrInputRejected)) return std::string(kReasonInputRejected);
    if (base::is(err, contextpack::ErrNativeImageRecheck)) return std::string(kReasonInputPending);
    if (!Wait(d_.assemble_retry)) return std::string(kReasonCanceled);
  }
}

std::vector<AudioInput> DraftRun::loadCloudAudios() {
  constexpr size_t kMaxClips = 3;
  std::vector<AudioInput> clips;
  if (!d_.audio_reader || req_.Manual || store_id_.empty() || req_.Pending.empty() ||
      !dynamic_cast<AudioGenerator*>(d_.model)) {
    return clips;
  }
  // A voice message that already has text in the pack needs no audio, so its id is left out below.
  std::set<std::string, std::less<>> transcribed;
  for (const contextpack::Line& l : pack_.Pending) {
    if (voiceText(l)) transcribed.insert(l.ID);
  }
  for (const contextpack::Pending& p : req_.Pending) {
    if (!p.IsVoice || p.IdentityID.empty() || transcribed.contains(p.IdentityID)) continue;
    // The cap counts loaded clips, not attempts: with five voice messages and an unreadable first
    // one, the second to fourth are sent.
    if (clips.size() >= kMaxClips) break;
    base::Result<AudioInput> clip =
        d_.audio_reader->ReadAudio(ctx_, store_id_, req_.ConversationID, req_.Kind, p.IdentityID);
    if (clip && !clip->wav.empty()) clips.push_back(std::move(*clip));
  }
  return clips;
}

config::Provider DraftRun::resolveImageProvider(const config::Provider& p) const {
  if (pack_.Native.empty()) return p;
  if (d_.voice_config && d_.voice_config->Usable()) return d_.voice_config->Get().ResolveImageProvider(p);
  // Without usable config only the official provider can be switched to an image model; another
  // provider keeps its own.
  if (p.id != config::kOfficialProviderId) return p;
  config::Provider out = p;
  out.model = config::kDefaultImageModel;
  return out;
}

std::vector<config::ExternalMCPServer> DraftRun::enabledExtMCPs() const {
  if (!d_.ext_mcp || !d_.voice_config || !d_.voice_config->Usable()) return {};
  config::Config cfg = d_.voice_config->Get();
  if (!cfg.outbound_enabled) return {};
  const config::Conversation* conv = cfg.FindConversation(req_.ConversationID);
  if (!conv || conv->external_mcp_ids.empty()) return {};
  return cfg.EnabledExternalMCPs(conv->external_mcp_ids);
}

void DraftRun::recordExtMCPAudits(base::Time start, const std::vector<ToolAudit>& audits) {
  for (const ToolAudit& a : audits) {
    outbound::Entry e;
    e.At = start;
    e.ConversationID = req_.ConversationID;
    e.Purpose = outbound::kPurposeExtMCP;
    e.RequestSeq = req_.Seq;
    // Remote tool calls reuse the model request's fields: the server id stands in Provider and the
    // tool name in Model.
    e.Provider = a.ServerID;
    e.Model = a.ToolName;
    e.ResponseBytes = a.Bytes;
    e.Result = a.OK ? "accepted" : a.Reason == "tool_not_allowed" ? "tool_violation" : "error";
    if (d_.gate) d_.gate->Record(e);
    res_.Outbound.push_back(std::move(e));
  }
}

}  // namespace quornell::draftgen
