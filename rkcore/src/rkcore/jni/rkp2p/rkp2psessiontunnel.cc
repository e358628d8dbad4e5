/*
 * Builds and reads the JSON "exchannel" bodies and implements the stream and the tunnel. A stream
 * creates its channel manager on Connect and turns the manager's events into a state that only
 * moves forward. It announces its own channels through the session's info messages. Write uses the
 * manager under a shared lock, while Close takes the pointer away and waits on the exclusive lock
 * before deleting it. A tunnel passes each parsed peer entry to its stream, and when the stream
 * closes it sends a terminate if the session has not already ended, then raises
 * SignalTunnelRelease.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessiontunnel.h"

#include <json/value.h>
#include <stdio.h>

#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/json/json_writer.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannelmanager.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psession.h"
#include "talk/base/common.h"
#include "talk/xmllite/xmlelement.h"

namespace RKP2P {

std::string GenExchannel(const std::string& type, const std::string& cid,
                         const std::string& ip, int port) {
  Json::Value entry(Json::objectValue);
  entry["cid"] = cid;
  entry["addr"] = ip + ":" + std::to_string(port);
  entry["type"] = type;
  Json::Value body(Json::objectValue);
  body["act"] = "exchannel";
  body["channels"] = Json::Value(Json::arrayValue);
  body["channels"].append(entry);
  std::string text = RKJson::FastWriter().write(body);
  if (!text.empty() && text[text.size() - 1] == '\n')
    text.erase(text.size() - 1);
  return text;
}

std::vector<ExchannelEntry> ParseExchannel(const std::string& body,
                                           size_t max_entries) {
  std::vector<ExchannelEntry> out;
  Json::Value root;
  RKJson::Reader reader;
  if (!reader.parse(body, root) || !root.isObject())
    return out;
  const Json::Value& act = root["act"];
  if (!act.isString() || act.asString() != "exchannel")
    return out;
  const Json::Value& channels = root["channels"];
  if (!channels.isArray())
    return out;
  // Only entries that are kept count toward max_entries, so bad entries never use up the cap but
  // are still scanned. For example, 100 well-shaped local entries with a cap of 8 give 8.
  for (Json::ArrayIndex i = 0; i < channels.size() && out.size() < max_entries;
       ++i) {
    const Json::Value& entry = channels[i];
    if (!entry.isObject())
      continue;
    const Json::Value& type = entry["type"];
    if (!type.isString())
      continue;
    ExchannelEntry e;
    e.type = type.asString();
    // The type is checked before cid and addr, so an entry of another type is skipped whatever its
    // other members hold.
    if (e.type != "stun" && e.type != "local")
      continue;
    const Json::Value& cid = entry["cid"];
    const Json::Value& addr = entry["addr"];
    // cid and addr may be missing but not of another JSON type. {"type":"stun"} gives an entry
    // with an empty cid and addr, while {"type":"stun","cid":7} is skipped.
    if ((!cid.isNull() && !cid.isString()) ||
        (!addr.isNull() && !addr.isString()))
      continue;
    if (cid.isString())
      e.cid = cid.asString();
    if (addr.isString())
      e.addr = addr.asString();
    out.push_back(e);
  }
  return out;
}

RKP2PStream::RKP2PStream(RKP2PSession* session)
    : channel_manager_(nullptr), session_(session), stream_state_(E_STATE_INIT) {}

RKP2PStream::~RKP2PStream() {
  SignalStreamDestroy(this);
  ReleaseChannelManager();
}

void RKP2PStream::ReleaseChannelManager() {
  // The exchange makes the release run once: Close and then the destructor both call this, and the
  // second call finds null. A writer that loads the pointer after this line gets null and returns
  // -101.
  RKP2PChannelManager* manager = channel_manager_.exchange(nullptr);
  if (manager == nullptr)
    return;
  // Disconnected first: no channel event reaches the stream once Close has
  // begun.
  manager->SignalChannelStunReady.disconnect(this);
  manager->SignalChannelLocalReady.disconnect(this);
  manager->SignalChannelEstabish.disconnect(this);
  manager->SignalChannelDisconnect.disconnect(this);
  manager->SignalChannelClose.disconnect(this);
  manager->SignalChannelRead.disconnect(this);
  manager->SignalChannelUnavailable.disconnect(this);
  // Closing the ports first releases writers blocked in them; a writer
  // that loaded the manager before it was taken away may still be on its
  // way in, so it is deleted only once no writer holds it.
  manager->UninitChannels();
  { std::unique_lock<std::shared_mutex> wait_for_writers(writers_mu_); }
  delete manager;
}

void RKP2PStream::Connect() {
  // A second Connect while a manager is held does nothing.
  if (channel_manager_ != nullptr)
    return;
  RKP2PChannelManager* manager = new RKP2PChannelManager();
  manager->SignalChannelStunReady.connect(this,
                                          &RKP2PStream::OnChannelStunReady);
  manager->SignalChannelLocalReady.connect(this,
                                           &RKP2PStream::OnChannelLocalReady);
  manager->SignalChannelEstabish.connect(this, &RKP2PStream::OnChannelEstabish);
  manager->SignalChannelDisconnect.connect(this,
                                           &RKP2PStream::OnChannelDisconnect);
  manager->SignalChannelClose.connect(this, &RKP2PStream::OnChannelClose);
  manager->SignalChannelRead.connect(this, &RKP2PStream::OnChannelRead);
  manager->SignalChannelUnavailable.connect(
      this, &RKP2PStream::OnChannelUnavailable);
  // The signals are connected before InitChannels, so events raised during setup already reach the
  // stream.
  channel_manager_ = manager;
  manager->InitChannels();
}

void RKP2PStream::Close() {
  // The channels go down before the state becomes CLOSE. The tunnel's reaction (a terminate, then
  // release) therefore runs with no channel event still able to arrive.
  ReleaseChannelManager();
  OnStreamClose();
}

int RKP2PStream::Write(const char* data, int length) {
  // The state is read once. INIT, UNAVAILABLE and CLOSE all give -101, and only DISCONNECT gives
  // -102.
  eRKP2PStreamState state = stream_state_;
  if (state == E_STATE_DISCONNECT)
    return -102;
  if (state != E_STATE_ESTABISH)
    return -101;
  // The shared lock is taken before the manager is loaded. ReleaseChannelManager's exclusive lock
  // therefore cannot be granted while this writer can still reach the manager.
  std::shared_lock<std::shared_mutex> writing(writers_mu_);
  RKP2PChannelManager* manager = channel_manager_;
  if (manager == nullptr)
    return -101;
  return manager->Write(data, length);
}

void RKP2PStream::OnStunChannelIncomming(const std::string& cid,
                                         const std::string& addr,
                                         const std::string& type) {
  RKP2PChannelManager* manager = channel_manager_;
  if (manager != nullptr)
    manager->OnStunChannelIncomming(cid, addr, type);
}

void RKP2PStream::ExchangeChannelInfo(const std::string& type,
                                      const std::string& cid,
                                      const std::string& ip, int port) {
  if (session_ == nullptr)
    return;
  session_->SendInfoMessage(GenExchannel(type, cid, ip, port));
}

void RKP2PStream::SetStreamState(eRKP2PStreamState state) {
  eRKP2PStreamState old = stream_state_;
  printf("RKP2PStream::SetStreamState from old %d to %d\n", old, state);
  // A change is taken only when it moves forward. For example, ESTABISH (3) then DISCONNECT (4)
  // are both signalled, but an ESTABISH arriving after CLOSE (6) is ignored. An equal state is
  // never signalled twice, although every call is printed.
  if (state > old) {
    stream_state_ = state;
    SignalStreamState(state);
  }
}

void RKP2PStream::OnStreamClose() { SetStreamState(E_STATE_CLOSE); }

void RKP2PStream::OnChannelStunReady(const std::string& cid,
                                     const std::string& ip, int port) {
  ExchangeChannelInfo("stun", cid, ip, port);
}

void RKP2PStream::OnChannelLocalReady(const std::string& cid,
                                      const std::string& ip, int port) {
  ExchangeChannelInfo("local", cid, ip, port);
}

void RKP2PStream::OnChannelEstabish() { SetStreamState(E_STATE_ESTABISH); }

void RKP2PStream::OnChannelDisconnect() { SetStreamState(E_STATE_DISCONNECT); }

void RKP2PStream::OnChannelClose() { SetStreamState(E_STATE_CLOSE); }

void RKP2PStream::OnChannelRead(const char* data, int length) {
  ASSERT(stream_state_ >= E_STATE_ESTABISH);
  SignalStreamRead(data, length);
}

void RKP2PStream::OnChannelUnavailable() {
  SetStreamState(E_STATE_UNAVAILABLE);
  // The state is set first, so the tunnel has already sent its "channel_unavailable" terminate
  // before this signal is raised.
  SignalStreamUnavailable(this);
}

RKP2PSessionTunnel::RKP2PSessionTunnel(RKP2PSession* session)
    : session_(session), stream_(nullptr), state_(E_ST_INIT) {
  if (session_ != nullptr)
    session_->SignalSessionInfoMessage.connect(
        this, &RKP2PSessionTunnel::OnRKSessionInfoMessage);
}

RKP2PSessionTunnel::~RKP2PSessionTunnel() {
  // The stream is detached before the session is deleted, so later channel announcements find a
  // null session and send nothing.
  if (stream_ != nullptr)
    stream_->DetachSession();
  delete session_;
  session_ = nullptr;
  if (stream_ != nullptr) {
    // Disconnected before Close, so the CLOSE state does not reach OnStreamState: no terminate and
    // no SignalTunnelRelease come from a tunnel being destroyed.
    stream_->SignalStreamState.disconnect(this);
    stream_->Close();
    delete stream_;
    stream_ = nullptr;
  }
}

const std::string& RKP2PSessionTunnel::GetJID() const {
  ASSERT(session_ != nullptr);
  // A function-local empty string keeps the returned reference valid when there is no session.
  static const std::string kNone;
  return session_ != nullptr ? session_->GetJID() : kNone;
}

const std::string& RKP2PSessionTunnel::GetSID() const {
  ASSERT(session_ != nullptr);
  static const std::string kNone;
  return session_ != nullptr ? session_->GetSID() : kNone;
}

void RKP2PSessionTunnel::SetSessionTunnelState(eSTState state) {
  if (state == state_)
    return;
  state_ = state;
  // The session receives the tunnel's state only when it changes.
  if (session_ != nullptr)
    session_->SetState(state);
}

RKP2PStream* RKP2PSessionTunnel::CreateStream() {
  // The stream keeps the session pointer without owning it; the tunnel's destructor detaches it.
  stream_ = new RKP2PStream(session_);
  stream_->SignalStreamState.connect(this, &RKP2PSessionTunnel::OnStreamState);
  return stream_;
}

RKP2PStream* RKP2PSessionTunnel::AcceptTunnel(const std::string& body) {
  ASSERT(session_ != nullptr);
  ASSERT(stream_ == nullptr);
  if (session_ == nullptr || stream_ != nullptr)
    return nullptr;
  session_->Accept(body);
  return CreateStream();
}

RKP2PStream* RKP2PSessionTunnel::OnTunnelAccept() {
  ASSERT(session_ != nullptr);
  ASSERT(stream_ == nullptr);
  if (session_ == nullptr || stream_ != nullptr)
    return nullptr;
  return CreateStream();
}

void RKP2PSessionTunnel::OnStreamState(RKP2PStream::eRKP2PStreamState state) {
  if (state == RKP2PStream::E_STATE_CLOSE) {
    // States 0 to 5 have not yet ended the session, so a terminate with an empty reason is sent.
    // From 6 on, a reject or terminate has already passed, or a channel_unavailable terminate was
    // sent, so only the release follows. For example, ACCEPT_SENT (4) sends a terminate, while
    // TERMINATE_RECEIVED (7) does not.
    if (state_ <= E_ST_REJECT_RECEIVED) {
      SetSessionTunnelState(E_ST_TERMINATE_SENT);
      if (session_ != nullptr)
        session_->Terminate("");
    }
    SignalTunnelRelease(this);
  } else if (state == RKP2PStream::E_STATE_UNAVAILABLE) {
    // No release here. State 9 is above 5, so a later CLOSE of this stream releases the tunnel
    // without a second terminate.
    SetSessionTunnelState(E_ST_CHANNEL_UNAVAILABLE);
    if (session_ != nullptr)
      session_->Terminate("channel_unavailable");
  }
}

void RKP2PSessionTunnel::OnRKSessionInfoMessage(
    RKP2PSession*, const buzz::XmlElement* element) {
  if (element == nullptr)
    return;
  // The body is parsed even without a stream; entries that arrive before the stream exists are
  // dropped, not kept for later.
  for (const ExchannelEntry& e :
       ParseExchannel(element->BodyText(), kMaxExchannelEntries)) {
    if (stream_ != nullptr)
      stream_->OnStunChannelIncomming(e.cid, e.addr, e.type);
  }
}

}  // namespace RKP2P
