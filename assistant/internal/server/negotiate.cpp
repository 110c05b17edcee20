// Capability negotiation across both links and the access switch. Both run under the event lock.
#include "assistant/internal/proto/links.h"
#include "assistant/internal/server/server.h"

namespace quornell::server {

namespace {

// Filled by position in screen_grants, so the order of these fields must match the order of the
// values there. A default one grants nothing.
struct ScreenGrants {
  bool advice = false;
  bool drafts = false;
  bool progress = false;
  bool result = false;
};

// Without a screen client or with access off nothing is granted, whatever was offered; this also
// keeps caps from being read through null.
ScreenGrants screen_grants(const Client* screen, bool access) {
  if (!screen || !access) return {};
  const auto& caps = screen->caps;
  return {proto::offers(caps, proto::kCapScreenAdvice), proto::offers(caps, proto::kCapScreenDrafts),
          proto::offers(caps, proto::kCapScreenProgress), proto::offers(caps, proto::kCapScreenResult)};
}

// Grants to the input method can depend on what the screen offers too, so a change on either link
// can alter them.
IMEGrants ime_grants(const Client* ime, const Client* screen, const ScreenGrants& s, bool access) {
  if (!ime) return {};
  const auto& caps = ime->caps;
  IMEGrants g;
  // No separate test of access or screen: s.drafts is already false without them.
  g.pick = s.drafts && proto::offers(caps, proto::kCapIMEPick);
  g.generate = s.advice && s.drafts && s.progress && s.result && proto::offers(caps, proto::kCapIMEGenerate);
  // Nothing in s covers the position capability, so access and screen are tested here, before
  // screen->caps is read.
  g.presentation = access && screen && proto::offers(caps, proto::kCapIMEPresentation) &&
                   proto::offers(screen->caps, proto::kCapScreenPosition);
  g.write_stream = screen && s.drafts && s.result && g.presentation &&
                   proto::offers(caps, proto::kCapIMEWriteStream);
  return g;
}

// Arm and insert are listed even when every optional grant is false.
proto::Msg ime_hello_ack(const IMEGrants& g) {
  proto::Msg ack;
  ack.t = "hello_ack";
  ack.caps = {std::string(proto::kCapIMEArm), std::string(proto::kCapIMEInsert)};
  if (g.pick) ack.caps.emplace_back(proto::kCapIMEPick);
  if (g.generate) ack.caps.emplace_back(proto::kCapIMEGenerate);
  if (g.presentation) ack.caps.emplace_back(proto::kCapIMEPresentation);
  if (g.write_stream) ack.caps.emplace_back(proto::kCapIMEWriteStream);
  return ack;
}

}  // namespace

// `hello` is the client whose hello is being answered, or null when only the access switch
// changed.
void Server::negotiate(const Client* hello, const std::string& permission) {
  ClientPtr ime, screen;
  {
    // mu_ is held just for copying the pointers, not while lines are queued or the controller is
    // called.
    std::lock_guard lock(mu_);
    ime = ime_;
    screen = screen_;
  }
  const bool access = !assistant_disabled_;
  const ScreenGrants s = screen_grants(screen.get(), access);
  const IMEGrants g = ime_grants(ime.get(), screen.get(), s, access);
  // A hello is answered even if the grants are unchanged; otherwise an ack goes out only on a
  // difference. If the screen leaves, pick falls from true to false and the input method gets a
  // second hello_ack without it.
  if (ime && (hello == ime.get() || g != ime->sent)) {
    if (auto line = proto::encode(ime_hello_ack(g))) ime->enqueue(std::move(*line));
    ime->sent = g;
  }
  if (!core_) return;
  // An input method that went away ends its write as "disconnected": the controller hears that it is
  // offline before its stream grant is withdrawn, which would end the write as "cap_revoked".
  if (!ime && ime_told_online_) core_->SetOnline(false, screen != nullptr, permission);
  ime_told_online_ = ime != nullptr;
  core_->SetScreenCaps(s.advice, s.drafts, s.progress);
  core_->SetScreenResults(s.result);
  core_->SetIMEPick(g.pick);
  core_->SetIMEGenerate(g.generate);
  core_->SetPresentation(g.presentation);
  core_->SetIMEWriteStream(g.write_stream);
  // Comes after the grants, so the controller already has them when it hears who is online.
  core_->SetOnline(ime != nullptr, screen != nullptr, permission);
}

void Server::SetAssistantAccess(bool allowed) {
  std::lock_guard events(events_);
  // Setting the current value again neither calls the controller nor renegotiates.
  if (assistant_disabled_ == !allowed) return;
  assistant_disabled_ = !allowed;
  if (core_) core_->SetAssistantAccess(allowed);
  negotiate(nullptr, "");
}

}  // namespace quornell::server
