#pragma once
// Two ends of a P2P path in two processes on the rig's client hosts c1 and
// c2 (p2ppeer_testpeer, each with a basic port allocator pointed at the
// rig's STUN and relay servers and one P2P transport channel): the pair
// relays their candidates to each other through their standard input and
// output and drives transfers. The processes stop when the object goes,
// also when the test fails or is killed. Test thread only.

#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"

namespace cricket {
namespace testing {

// What one end reported of a transfer.
struct PeerTransfer {
  bool done = false;  // the end sent and received everything
  uint32 sent = 0;
  uint32 received = 0;
  uint32 duplicates = 0;
  // TYPE/PROTOCOL of the local, then the remote candidate of the best
  // connection, e.g. "stun/udp-stun/udp"; "none" without one.
  std::string path;
  int connections = 0;  // all, then by local protocol
  int udp = 0;
  int tcp = 0;
  int ssltcp = 0;
  int rtt = 0;  // of the best connection, ms
  int ms = 0;   // from the start of the transfer to its end
  std::string line;  // as the end printed it
};

class P2PPeerPair {
 public:
  struct Options {
    std::string sid = "4242";
    bool tcp_prioritized = false;
    int packet_size = 100;
    // Plain UDP sockets on the hosts' own addresses instead of the channel:
    // the baseline on the same path (open hosts only).
    bool raw = false;
  };

  explicit P2PPeerPair(talk_base::RigService* rig_service) : rs_(rig_service) {}
  P2PPeerPair(const P2PPeerPair&) = delete;
  P2PPeerPair& operator=(const P2PPeerPair&) = delete;

  // Starts the end on c1 (0) and the end on c2 (1); false when one could
  // not be started.
  bool Start(const Options& options);
  // Relays candidates until both ends are writable; false after timeout_ms.
  bool WaitWritable(int timeout_ms);
  // Both ends send `count` packets to each other; false when either had not
  // received all of them after timeout_ms. The results (also on failure:
  // what the ends had then) go to `ends[0]` and `ends[1]`.
  bool Transfer(uint32 count, int timeout_ms, PeerTransfer ends[2]);
  // Ends both programs (quit, then the end of their input).
  void Stop();

  rktest::PeerProcess& end(int i) { return ends_[i]; }
  // Both ends' output and errors, for failure messages.
  std::string log() const;

  // The program's path in the build.
  static std::string Program();

 private:
  void Relay();
  // Relays until done() holds; false after timeout_ms.
  bool RelayUntil(const std::function<bool()>& done, int timeout_ms);
  // The index of the last line of end i that begins with `prefix`, or -1.
  int LastLine(int i, const std::string& prefix, size_t from = 0) const;

  talk_base::RigService* rs_;
  rktest::PeerProcess ends_[2];
  size_t relayed_[2] = {0, 0};
};

// Reads a "transfer ..." line of the program; false when it is not one.
bool ParseTransferLine(const std::string& line, PeerTransfer* out);

}  // namespace testing
}  // namespace cricket
