/*
 * Base behaviour of every kind of port: making local candidates, filing connections by remote
 * address, screening STUN packets from addresses without a connection, answering binding requests,
 * and a self-deleting lifetime. A derived port calls AddAddress as addresses become known and
 * OnReadPacket for packets no connection claims; OnReadPacket runs GetStunMessage, which checks
 * the USERNAME against username_fragment_ and drops, answers with an error or hands the message
 * on. Start arms one timer; once it has fired, each connection removal runs CheckTimeout, which
 * deletes the port when connections_ is empty.
 */
#include "talk/p2p/base/port.h"

#include <sstream>

#include "talk/base/bytebuffer.h"
#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/p2p/base/connection.h"

namespace cricket {

namespace {

// The only message id this handler posts; OnMessage asserts it.
const uint32 MSG_CHECKTIMEOUT = 1;
// A started port without connections lives this long.
const int kPortTimeoutDelay = 30000;  // ms
// Length of the random username fragment and password.
const size_t kCredentialLength = 16;

}  // namespace

// Each port draws its own random fragment and password here, and the lifetime starts in
// LT_PRESTART so that only Start can arm the timer.
Port::Port(talk_base::Thread* thread, const std::string& type,
           talk_base::PacketSocketFactory* factory,
           talk_base::Network* network, const talk_base::IPAddress& ip,
           int min_port, int max_port)
    : thread_(thread),
      factory_(factory),
      type_(type),
      network_(network),
      ip_(ip),
      min_port_(min_port),
      max_port_(max_port),
      generation_(0),
      username_fragment_(talk_base::CreateRandomString(kCredentialLength)),
      password_(talk_base::CreateRandomString(kCredentialLength)),
      preference_(-1),
      lifetime_(LT_PRESTART),
      enable_port_packets_(false) {
  ASSERT(factory_ != nullptr);
  LOG_J(LS_INFO, this) << "Port created";
}

Port::~Port() {
  // The owner deletes the port directly: the connections go silently.
  AddressMap connections;
  // Swapping first leaves connections_ empty while the connections are deleted, so any lookup
  // through this port during those deletions finds nothing.
  connections.swap(connections_);
  for (auto& entry : connections) delete entry.second;
}

Connection* Port::GetConnection(const talk_base::SocketAddress& remote) {
  AddressMap::const_iterator iter = connections_.find(remote);
  return iter != connections_.end() ? iter->second : nullptr;
}

void Port::AddAddress(const talk_base::SocketAddress& address,
                      const std::string& protocol, bool final) {
  // The candidate copies the port's current name, preference, credentials and generation, so
  // setters called later leave candidates already added unchanged.
  Candidate c;
  c.set_name(name_);
  c.set_type(type_);
  c.set_protocol(protocol);
  c.set_address(address);
  c.set_preference(preference_);
  c.set_username(username_fragment_);
  c.set_password(password_);
  c.set_network_name(network_ ? network_->name() : std::string());
  c.set_generation(generation_);
  candidates_.push_back(c);

  // Every call appends a candidate; only a call with final set fires SignalAddressReady.
  if (final) SignalAddressReady(this);
}

void Port::AddConnection(Connection* conn) {
  // A second connection to the same remote address replaces the first in the map, and the port
  // then no longer tracks the earlier one.
  connections_[conn->remote_candidate().address()] = conn;
  // Connected when filed, so the port's slot precedes slots added later to that signal;
  // OnConnectionDestroyed may then delete the port before those run.
  conn->SignalDestroyed.connect(this, &Port::OnConnectionDestroyed);
  SignalConnectionCreated(this, conn);
}

void Port::OnReadPacket(const char* data, size_t size,
                        const talk_base::SocketAddress& remote) {
  if (enable_port_packets_) {
    SignalReadPacket(this, data, size, remote);
    return;
  }

  StunMessage* msg = nullptr;
  std::string remote_username;
  if (!GetStunMessage(data, size, remote, &msg, &remote_username)) {
    LOG_J(LS_ERROR, this) << "Received non-STUN packet from unknown address ("
                          << remote.ToString() << ")";
    return;
  }
  if (!msg) return;  // dealt with already

  if (msg->type() == STUN_BINDING_REQUEST) {
    // The receiver owns the message.
    SignalUnknownAddress(this, remote, msg, remote_username, false);
    return;
  }
  // A late answer to a ping of a connection destroyed meanwhile is normal.
  if (msg->type() != STUN_BINDING_RESPONSE) {
    // Error responses reach here too and are logged as unexpected, after GetStunMessage has logged
    // their code; plain binding responses are dropped silently.
    LOG_J(LS_ERROR, this) << "Received unexpected STUN message type ("
                          << msg->type() << ") from unknown address ("
                          << remote.ToString() << ")";
  }
  delete msg;
}

bool Port::GetStunMessage(const char* data, size_t size,
                          const talk_base::SocketAddress& remote,
                          StunMessage** out_msg, std::string* out_username) {
  *out_msg = nullptr;
  out_username->clear();

  StunMessage* msg = new StunMessage;
  talk_base::ByteBuffer buf(data, size);
  // Trailing bytes after a valid message count as non-STUN: one extra byte leaves Length() at 1
  // and the packet is rejected.
  if (!msg->Read(&buf) || buf.Length() > 0) {
    delete msg;
    return false;
  }

  // The USERNAME of a check is the receiver's fragment followed by the
  // sender's; responses carry it unchanged.
  const StunByteStringAttribute* username_attr =
      msg->GetByteString(STUN_ATTR_USERNAME);
  const std::string username =
      username_attr ? username_attr->GetString() : std::string();
  const std::string& fragment = username_fragment_;
  // Negative when USERNAME is shorter than the fragment or absent (empty): with a 16-character
  // fragment, 15 characters give -1 and no USERNAME gives -16.
  int remote_length = static_cast<int>(username.size()) -
                      static_cast<int>(fragment.size());

  if (msg->type() == STUN_BINDING_REQUEST) {
    if (remote_length < 0) {
      LOG_J(LS_ERROR, this) << "Received STUN request without username from "
                            << remote.ToString();
      delete msg;
      return true;
    }
    // The fragment must be a prefix: frag + "peerpart" (24 characters) gives remote_length 8 and
    // out_username "peerpart". A wrong prefix gets a 400 reply, unlike a too-short name, which is
    // only dropped.
    if (username.compare(0, fragment.size(), fragment) != 0) {
      LOG_J(LS_ERROR, this) << "Received STUN request with bad local username "
                            << username << " from " << remote.ToString();
      SendBindingErrorResponse(msg, remote, STUN_ERROR_BAD_REQUEST,
                               STUN_ERROR_REASON_BAD_REQUEST);
      delete msg;
      return true;
    }
    *out_username = username.substr(fragment.size());
  } else if (msg->type() == STUN_BINDING_RESPONSE ||
             msg->type() == STUN_BINDING_ERROR_RESPONSE) {
    if (remote_length < 0) {
      LOG_J(LS_ERROR, this) << "Received STUN response without username from "
                            << remote.ToString();
      delete msg;
      return true;
    }
    // For responses the fragment must be the suffix: "peer" + frag (20 characters) gives
    // remote_length 4, compares characters 4 to 19 and yields "peer".
    if (username.compare(remote_length, fragment.size(), fragment) != 0) {
      LOG_J(LS_ERROR, this) << "Received STUN response with bad local username "
                            << username << " from " << remote.ToString();
      delete msg;
      return true;
    }
    *out_username = username.substr(0, remote_length);

    // An error response is passed on only when it carries an error code, logged here with its
    // class, number and reason.
    if (msg->type() == STUN_BINDING_ERROR_RESPONSE) {
      const StunErrorCodeAttribute* error = msg->GetErrorCode();
      if (!error) {
        LOG_J(LS_ERROR, this) << "Received STUN binding error without a error "
                              << "code from " << remote.ToString();
        delete msg;
        return true;
      }
      LOG_J(LS_ERROR, this) << "Received STUN binding error:"
                            << " class=" << static_cast<int>(error->error_class())
                            << " number=" << static_cast<int>(error->number())
                            << " reason='" << error->reason() << "'"
                            << " from " << remote.ToString();
    }
  } else {
    LOG_J(LS_ERROR, this) << "Received STUN packet with invalid type ("
                          << msg->type() << ") from " << remote.ToString();
    delete msg;
    return true;
  }

  *out_msg = msg;
  return true;
}

void Port::SendBindingResponse(StunMessage* request,
                               const talk_base::SocketAddress& addr) {
  ASSERT(request->type() == STUN_BINDING_REQUEST);
  const StunByteStringAttribute* username_attr =
      request->GetByteString(STUN_ATTR_USERNAME);
  // Without USERNAME nothing is sent; GetStunMessage never passes such a request on, since an
  // empty name makes remote_length negative.
  if (!VERIFY(username_attr != nullptr)) return;

  StunMessage response;
  response.SetType(STUN_BINDING_RESPONSE);
  response.SetTransactionID(request->transaction_id());

  StunByteStringAttribute* username =
      StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
  // The USERNAME is echoed byte for byte, so the peer finds its own fragment as the suffix, the
  // form GetStunMessage expects of responses.
  username->CopyBytes(username_attr->bytes(), username_attr->length());
  response.AddAttribute(username);

  StunAddressAttribute* mapped =
      StunAttribute::CreateAddress(STUN_ATTR_MAPPED_ADDRESS);
  // MAPPED-ADDRESS is the address the request came from, as this port saw it.
  mapped->SetAddress(addr);
  response.AddAttribute(mapped);

  talk_base::ByteBuffer buf;
  response.Write(&buf);
  if (SendTo(buf.Data(), buf.Length(), addr, false) < 0) {
    LOG_J(LS_ERROR, this) << "Failed to send STUN ping response to "
                          << addr.ToString();
  }

  // The callers create the connection before they answer.
  Connection* conn = GetConnection(addr);
  if (conn) conn->ReceivedPing();
}

void Port::SendBindingErrorResponse(StunMessage* request,
                                    const talk_base::SocketAddress& addr,
                                    int code, const std::string& reason) {
  ASSERT(request->type() == STUN_BINDING_REQUEST);
  const StunByteStringAttribute* username_attr =
      request->GetByteString(STUN_ATTR_USERNAME);
  if (!VERIFY(username_attr != nullptr)) return;

  StunMessage response;
  response.SetType(STUN_BINDING_ERROR_RESPONSE);
  response.SetTransactionID(request->transaction_id());

  StunByteStringAttribute* username =
      StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
  username->CopyBytes(username_attr->bytes(), username_attr->length());
  response.AddAttribute(username);

  StunErrorCodeAttribute* error = StunAttribute::CreateErrorCode();
  error->SetErrorCode(code);
  error->SetReason(reason);
  response.AddAttribute(error);

  talk_base::ByteBuffer buf;
  response.Write(&buf);
  SendTo(buf.Data(), buf.Length(), addr, false);
  LOG_J(LS_INFO, this) << "Sending STUN binding error: reason=" << reason
                       << " to " << addr.ToString();
}

void Port::Start() {
  // Only the first Start arms the timer; any later one, before or after the timeout, only logs a
  // warning.
  if (lifetime_ != LT_PRESTART) {
    LOG_J(LS_WARNING, this) << "Port restart attempted";
    return;
  }
  lifetime_ = LT_PRETIMEOUT;
  thread_->PostDelayed(kPortTimeoutDelay, this, MSG_CHECKTIMEOUT);
}

void Port::OnMessage(talk_base::Message* pmsg) {
  ASSERT(pmsg->message_id == MSG_CHECKTIMEOUT);
  ASSERT(lifetime_ == LT_PRETIMEOUT);
  // From here on CheckTimeout deletes the port as soon as connections_ is empty, possibly right
  // now.
  lifetime_ = LT_POSTTIMEOUT;
  CheckTimeout();
}

void Port::OnConnectionDestroyed(Connection* conn) {
  AddressMap::iterator iter =
      connections_.find(conn->remote_candidate().address());
  ASSERT(iter != connections_.end());
  // Erasing before CheckTimeout lets the last removal see an empty map; CheckTimeout may delete
  // this port, so nothing may follow it.
  if (iter != connections_.end()) connections_.erase(iter);
  CheckTimeout();
}

void Port::CheckTimeout() {
  if (lifetime_ == LT_POSTTIMEOUT && connections_.empty()) Destroy();
}

void Port::Destroy() {
  ASSERT(connections_.empty());
  LOG_J(LS_INFO, this) << "Port deleted";
  SignalDestroyed(this);
  // Listeners of SignalDestroyed run before the memory goes; no caller may touch the port after
  // Destroy.
  delete this;
}

std::string Port::ToString() const {
  std::ostringstream ost;
  ost << "Port[" << name_ << ":" << generation_ << ":" << type_ << ":"
      << (network_ ? network_->ToString() : std::string()) << "]";
  return ost.str();
}

}  // namespace cricket
