#include "talk/p2p/base/stunserver_testutil.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

#include "talk/base/bytebuffer.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stun.h"
#include "talk/base/tool_testutil.h"

namespace cricket {
namespace testing {

LocalStunServer::LocalStunServer() { Start(); }

LocalStunServer::LocalStunServer(const std::string& run_prefix,
                                 const std::string& host)
    : run_prefix_(run_prefix), listen_host_(host) {
  Start();
}

void LocalStunServer::Start() {
  // scripts/test.sh names a folder for the run, to stop whatever a killed
  // test leaves behind.
  const char* base = getenv("RK_SERVICE_TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/rk_stun_XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) {
    log_ = "mkdtemp failed";
    return;
  }
  dir_ = dir.data();
  std::istringstream lines(Script("stun-start --stun-port 0"));
  std::string line;
  int port = 0;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "RK_SERVICE_STUN_HOST") host_ = value;
    if (key == "RK_SERVICE_STUN_PORT") port = atoi(value.c_str());
  }
  if (!host_.empty()) port_ = port;
}

LocalStunServer::~LocalStunServer() {
  if (dir_.empty()) return;
  Script("stun-stop");
  if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) log_ += "rm failed\n";
}

bool LocalStunServer::Available() {
  return talk_base::HaveProgram("turnserver");
}

std::string LocalStunServer::Script(const std::string& command) {
  std::string env;
  if (!listen_host_.empty())
    env = run_prefix_ + " env RK_SERVICE_STUN_HOST=" + listen_host_ + " ";
  std::string cmd = env + "bash '" + talk_base::SourceDir() +
                    "/scripts/local-service.sh' " + command + " --dir '" +
                    dir_ + "' 2>&1";
  int status = 0;
  std::string output = talk_base::RunTool(cmd, "", &status);
  log_ += output;
  return output;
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
  if (!request.Read(&in) || request.type() != STUN_BINDING_REQUEST) return;
  arrivals.push_back(talk_base::Time());
  if (answer_ == kSilent) return;

  StunMessage response;
  response.SetType(answer_ == kServerError ? STUN_BINDING_ERROR_RESPONSE
                                           : STUN_BINDING_RESPONSE);
  // Garbage: a well-formed response to a request nobody made.
  response.SetTransactionID(answer_ == kGarbage ? "nobody-asked"
                                                : request.transaction_id());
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
  if (answer_ == kGarbage) socket_->SendTo("not stun", 8, from);
}

}  // namespace testing
}  // namespace cricket
