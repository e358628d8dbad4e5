/*
 * Provides two STUN servers for tests. LocalStunServer starts the turnserver program through
 * rktest::LocalService in its STUN-only mode, asking for port 0 and reading back the host and port
 * the service reports. ScriptedStunServer owns a loopback UDP socket; each packet it reads is
 * parsed, recorded in arrivals when it is a binding request, and answered according to the Answer
 * chosen at construction.
 */
#include "talk/p2p/base/stunserver_testutil.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

#include "talk/base/bytebuffer.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stun.h"

namespace cricket {
namespace testing {

namespace {

// Splits on whitespace only, so quoting is not honoured, and an empty prefix gives no words.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string word;
  while (in >> word)
    words.push_back(word);
  return words;
}

}  // namespace

LocalStunServer::LocalStunServer()
    : service_(rktest::LocalService::kStunOnly, {"RK_SERVICE_STUN_PORT=0"}, {},
               {}) {
  Started();
}

LocalStunServer::LocalStunServer(const std::string& run_prefix,
                                 const std::string& host)
    : service_(rktest::LocalService::kStunOnly,
               {"RK_SERVICE_STUN_PORT=0", "RK_SERVICE_STUN_HOST=" + host}, {},
               Words(run_prefix)) {
  Started();
}

void LocalStunServer::Started() {
  host_ = service_.Setting("RK_SERVICE_STUN_HOST");
  // An empty host means the service reported none; port_ then stays 0 and running() is false.
  port_ = host_.empty() ? 0 : service_.port();
}

bool LocalStunServer::Available() {
  return talk_base::HaveProgram("turnserver");
}

ScriptedStunServer::ScriptedStunServer(talk_base::PacketSocketFactory* factory,
                                       Answer answer)
    : socket_(factory->CreateUdpSocket(
          talk_base::SocketAddress(talk_base::IPAddress(0x7F000001), 0), 0, 0)),
      answer_(answer) {
  socket_->SignalReadPacket.connect(this, &ScriptedStunServer::OnRead);
}

ScriptedStunServer::~ScriptedStunServer() {}

talk_base::SocketAddress ScriptedStunServer::address() const {
  return socket_->GetLocalAddress();
}

void ScriptedStunServer::OnRead(talk_base::AsyncPacketSocket*,
                                const char* data, size_t size,
                                const talk_base::SocketAddress& from) {
  StunMessage request;
  talk_base::ByteBuffer in(data, size);
  // Non-STUN packets and other message types are neither recorded nor answered.
  if (!request.Read(&in) || request.type() != STUN_BINDING_REQUEST) return;
  // Recorded before the kSilent check, so a silent server still counts each request.
  arrivals.push_back(talk_base::Time());
  if (answer_ == kSilent) return;

  StunMessage response;
  response.SetType(answer_ == kServerError ? STUN_BINDING_ERROR_RESPONSE
                                           : STUN_BINDING_RESPONSE);
  // Garbage: a well-formed response to a request nobody made.
  response.SetTransactionID(answer_ == kGarbage ? "nobody-asked"
                                                : request.transaction_id());
  // Mapped address: the sender's own address for kBoth, an IPv6 address with the sender's port for
  // kIPv6.
  if (answer_ == kBoth || answer_ == kIPv6) {
    StunAddressAttribute* mapped =
        StunAttribute::CreateAddress(STUN_ATTR_MAPPED_ADDRESS);
    if (answer_ == kIPv6) {
      talk_base::IPAddress v6;
      talk_base::IPFromString("2001:db8::1", &v6);
      mapped->SetAddress(talk_base::SocketAddress(v6, from.port()));
    } else {
      mapped->SetAddress(from);
    }
    response.AddAttribute(mapped);
  }
  // XOR-mapped address for kBoth, kXorOnly and kGarbage; kIPv6 and kServerError responses carry
  // none.
  if (answer_ == kBoth || answer_ == kXorOnly || answer_ == kGarbage) {
    StunAddressAttribute* xored =
        StunAttribute::CreateAddress(STUN_ATTR_XOR_MAPPED_ADDRESS);
    xored->SetAddress(from);
    response.AddAttribute(xored);
  }
  if (answer_ == kServerError) {
    StunErrorCodeAttribute* error = StunAttribute::CreateErrorCode();
    error->SetErrorCode(STUN_ERROR_SERVER_ERROR);
    error->SetReason(STUN_ERROR_REASON_SERVER_ERROR);
    response.AddAttribute(error);
  }
  talk_base::ByteBuffer out;
  response.Write(&out);
  socket_->SendTo(out.Data(), out.Length(), from);
  // A second, non-STUN packet, sent after the response, for the port to drop as well.
  if (answer_ == kGarbage) socket_->SendTo("not stun", 8, from);
}

}  // namespace testing
}  // namespace cricket
