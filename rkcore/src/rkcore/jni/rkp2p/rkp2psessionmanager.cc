#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"

#include <json/value.h>

#include "rkcore/src/rkcore/jni/json/json_writer.h"

namespace RKP2P {

std::string GenAccept(const std::string& type, const std::string& token) {
  Json::Value body(Json::objectValue);
  body["act"] = "accept";
  body["token"] = token;
  body["type"] = type;
  return RKJson::FastWriter().write(body);
}

std::string GenAccept(const std::string& type) {
  Json::Value body(Json::objectValue);
  body["act"] = "accept";
  body["type"] = type;
  return RKJson::FastWriter().write(body);
}

RKP2PStream::RKP2PStream() : state_(E_STATE_NONE), connected_(false) {}

RKP2PStream::~RKP2PStream() { SignalStreamDestroy(this); }

void RKP2PStream::Connect() { connected_ = true; }

int RKP2PStream::Write(const char* data, int length) {
  if (state_ == E_STATE_ESTABISH) {
    if (data != nullptr && length > 0)
      sent_.append(data, length);
    return length;
  }
  return state_ == E_STATE_DISCONNECT ? -102 : -101;
}

void RKP2PStream::Close() {
  connected_ = false;
  state_ = E_STATE_CLOSED;
}

void RKP2PStream::SetState(eRKP2PStreamState state) {
  if (state <= state_)
    return;
  state_ = state;
  SignalStreamState(state);
  if (state == E_STATE_UNAVAILABLE)
    SignalChannelUnavailable(this);
}

RKP2PSession::~RKP2PSession() { SignalSessionDestroy(this); }

RKP2PStream* RKP2PSessionTunnel::AcceptTunnel(const std::string& body) {
  if (session_ == nullptr || stream_ != nullptr)
    return nullptr;
  accept_body_ = body;
  stream_.reset(new RKP2PStream());
  return stream_.get();
}

RKP2PStream* RKP2PSessionTunnel::OnTunnelAccept() {
  if (session_ == nullptr || stream_ != nullptr)
    return nullptr;
  stream_.reset(new RKP2PStream());
  return stream_.get();
}

int RKP2PSessionManager::AcceptSession(const std::string&) { return -1; }

int RKP2PSessionManager::TerminateSession(const std::string&,
                                          const std::string&) {
  return -1;
}

}  // namespace RKP2P
