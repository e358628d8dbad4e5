// A peer drives live session pipes: both halves run over a tunnel stream and
// a session whose far side is the input, with real loopback connections on
// the local side (a program at the requesting half's listener, a server
// behind the serving half). The input is a script of steps: session-pipe
// messages (any body, or well-formed ones with any counts and kinds),
// tunnel bytes, a local program that connects, sends or closes, the
// server's side doing the same, the tunnel closing, and time passing. Any
// script must end without a crash, a leak or undefined behaviour, and a
// local side never gets more bytes than the tunnel carried to it.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace {

using sessionpipe::testing::PumpOnce;
using sessionpipe::testing::ScriptedPipeSession;
using sessionpipe::testing::StyledCounts;
using sessionpipe::testing::StyledTerminate;
using sessionpipe::testing::TestRequestingPipe;
using sessionpipe::testing::TestServingPipe;
using sessionpipe::testing::TestTunnelStream;

// The input, read from the front; zeros once it runs out.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t Count() {
    // Small counts mostly, so that they meet the bytes really carried;
    // any 64-bit value now and then.
    uint8_t form = Byte();
    if (form < 200)
      return form;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 8) | Byte();
    return v;
  }
  std::string Bytes() {
    size_t n = Byte();
    std::string s;
    for (size_t i = 0; i < n && !done(); ++i)
      s.push_back(static_cast<char>(Byte()));
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

const char* const kKinds[] = {"viewerconnected", "viewerdisconnected",
                              "serverconnected", "serverdisconnected",
                              "socketsync",      "socketsynced",
                              "terminate",       "unknown"};

// One half with its scripted session and tunnel; what the tunnel carried
// to it, to compare with what reached its local side.
struct Half {
  ScriptedPipeSession session;
  TestTunnelStream stream;
  size_t fed = 0;

  void Message(Script* s) {
    uint8_t kind = s->Byte();
    if (kind % 4 == 0) {
      session.Deliver(s->Bytes());
    } else if (kind % 4 == 1) {
      session.Deliver(StyledTerminate(s->Count(), s->Count()));
    } else {
      const char* name = kKinds[(kind / 4) % (sizeof(kKinds) / sizeof(kKinds[0]))];
      session.Deliver(kind % 4 == 2 ? "{\"msg\":\"" + std::string(name) + "\"}"
                                    : StyledCounts(name, s->Count(), s->Count()));
    }
  }
  void Feed(Script* s) {
    std::string bytes = s->Bytes();
    fed += bytes.size();
    stream.Feed(bytes);
  }
};

void Pump(talk_base::ScopedFakeClock* clock, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    PumpOnce(0);
    clock->AdvanceTime(10);
    PumpOnce(0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  talk_base::ScopedFakeClock clock;
  talk_base::PhysicalSocketServer* ss = static_cast<talk_base::PhysicalSocketServer*>(
      talk_base::Thread::Current()->socketserver());
  {
    talk_base::LoopbackServer server(ss, false);
    Half req, serv;
    if (req.session.session() == nullptr || serv.session.session() == nullptr)
      return 0;
    std::unique_ptr<TestRequestingPipe> requesting(new TestRequestingPipe());
    requesting->OnTunnelCreate(&req.stream, req.session.session());
    std::unique_ptr<TestServingPipe> serving(new TestServingPipe(
        serv.session.session(), &serv.stream, server.address().port()));
    serving->ProcessStream();
    req.stream.Open();
    serv.stream.Open();
    Pump(&clock, 3);

    std::vector<std::unique_ptr<talk_base::AsyncSocket>> programs;
    std::vector<std::unique_ptr<talk_base::SocketRecorder>> recorders;
    // At most this many steps, however long the input.
    for (int step = 0; step < 64 && !s.done(); ++step) {
      uint8_t op = s.Byte();
      Half& half = op & 1 ? serv : req;
      switch ((op >> 1) % 8) {
        case 0:
          half.Message(&s);
          break;
        case 1:
          half.Feed(&s);
          break;
        case 2:
          // A local program connects to the requesting half's listener.
          if (programs.size() < 4 && requesting->InnerPort() != 0) {
            programs.emplace_back(ss->CreateAsyncSocket(SOCK_STREAM));
            recorders.emplace_back(new talk_base::SocketRecorder(programs.back().get()));
            programs.back()->Connect(talk_base::SocketAddress(
                "127.0.0.1", static_cast<int>(requesting->InnerPort())));
          }
          break;
        case 3: {
          // The newest program, or the newest connection the server
          // accepted, sends.
          std::string bytes = s.Bytes();
          talk_base::AsyncSocket* socket =
              op & 1 ? (server.count() ? server.socket(server.count() - 1) : nullptr)
                     : (programs.empty() ? nullptr : programs.back().get());
          if (socket != nullptr && !bytes.empty())
            socket->Send(bytes.data(), bytes.size());
          break;
        }
        case 4: {
          talk_base::AsyncSocket* socket =
              op & 1 ? (server.count() ? server.socket(server.count() - 1) : nullptr)
                     : (programs.empty() ? nullptr : programs.back().get());
          if (socket != nullptr)
            socket->Close();
          break;
        }
        case 5:
          if (s.Byte() % 8 == 0)
            half.stream.CloseWithError(s.Byte() % 2 ? 104 : 0);
          break;
        case 6:
          Pump(&clock, 1 + s.Byte() % 64);
          break;
        default:
          Pump(&clock, 1);
          break;
      }
    }
    Pump(&clock, 20);
    // What reached the local side came through the tunnel.
    size_t to_programs = 0;
    for (const auto& r : recorders)
      to_programs += r->received.size();
    if (to_programs > req.fed)
      __builtin_trap();
    size_t to_server = 0;
    for (size_t i = 0; i < server.count(); ++i)
      to_server += server.recorder(i)->received.size();
    if (to_server > serv.fed)
      __builtin_trap();
    requesting.reset();
    serving.reset();
    recorders.clear();
    programs.clear();
    Pump(&clock, 2);
  }
  return 0;
}
