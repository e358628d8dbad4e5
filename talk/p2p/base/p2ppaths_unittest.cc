// ctest-labels: realpeer slow
// ctest-timeout: 300
// Two processes on separate hosts of the network rig, each with a basic port
// allocator (STUN and relay on the rig's server host) and a P2P transport
// channel, find a path across each network shape and carry 10,000 packets
// each way over it. Each case prints its row of the table of chosen paths;
// the whole table follows when one process runs them all.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/rigservice_testutil.h"
#include "talk/p2p/base/p2ppeer_testutil.h"
#include "testsupport/realpeer.h"

namespace cricket {
namespace {

const uint32 kPackets = 10000;
// Gathering runs a phase every 3 s (relay ports after 6 s); a busy machine
// may stretch that.
const int kWritableTimeoutMs = 40000;
const int kTransferTimeoutMs = 40000;

struct Shape {
  const char* name;
  const char* c1;
  const char* c2;
  const char* block;
  bool tcp_prioritized;
  bool raw;  // plain UDP sockets instead of the channel
  // The path each end must report: "TYPE/PROTO-TYPE/PROTO" exactly (or
  // one of several such forms joined by "|"), or "relay" for any path with
  // a relay candidate on either side (a relay port pairs with no remote
  // relay candidate: one end sends from its own port to the other's
  // relayed address).
  const char* path;
  const char* what;  // the table's words for the shape
};

const Shape kShapes[] = {
    // The same transfer without the channel: what the rig itself delivers.
    {"PlainUdpSockets", "open", "open", "none", false, true, "raw/udp-raw/udp",
     "open hosts, plain UDP sockets (baseline)"},
    // TCP candidates come first and rank highest.
    {"OpenHosts", "open", "open", "none", false, false, "local/tcp-local/tcp", "open hosts"},
    {"OpenHostsTcpDropped", "open", "open", "tcp", false, false, "local/udp-local/udp",
     "open hosts, TCP dropped"},
    {"OpenHostsUdpDropped", "open", "open", "udp", false, false, "local/tcp-local/tcp",
     "open hosts, UDP dropped"},
    {"EveryDirectPathDropped", "open", "open", "direct", false, false, "relay",
     "open hosts, every direct path dropped"},
    {"TcpPrioritisedSession", "open", "open", "none", true, false, "local/tcp-local/tcp",
     "open hosts, TCP-prioritised session"},
    {"OneConeNat", "cone", "open", "none", false, false, "local/tcp-local/tcp",
     "c1 behind a cone NAT"},
    // The open host reaches c1's NAT mapping, which it learns from c1's
    // first check or from c1's STUN candidate, whichever comes first on a
    // loaded machine: the same address and the same path either way.
    {"OneConeNatTcpDropped", "cone", "open", "tcp", false, false,
     "local/udp-local/udp|local/udp-stun/udp", "c1 behind a cone NAT, TCP dropped"},
    {"TwoConeNats", "cone", "cone", "none", false, false, "stun/udp-stun/udp", "both behind cone NATs"},
    {"TwoSymmetricNats", "sym", "sym", "none", false, false, "relay", "both behind symmetric NATs"},
};

// Names the shape in failure messages (instead of its bytes).
void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

std::vector<std::string>& Rows() {
  static std::vector<std::string> rows;
  return rows;
}

std::string Row(const Shape& shape, const testing::PeerTransfer ends[2]) {
  std::ostringstream row;
  row << "| " << std::left << std::setw(44) << shape.what << " | " << std::setw(24)
      << ends[0].path << " | " << std::setw(24) << ends[1].path << " | " << std::setw(11)
      << (std::to_string(ends[0].received) + "/" + std::to_string(ends[1].received)) << " | "
      << std::right << std::setw(8) << std::max(ends[0].ms, ends[1].ms) << " |";
  return row.str();
}

std::string Header() {
  std::ostringstream header;
  header << "| " << std::left << std::setw(44) << "network shape" << " | " << std::setw(24)
         << "path at c1 (local-remote)" << " | " << std::setw(24) << "path at c2 (local-remote)"
         << " | " << std::setw(11) << "received" << " | " << std::setw(8) << "ms" << " |";
  return header.str();
}

// Prints the table of every case this process ran.
class PathTable : public ::testing::Environment {
 public:
  void TearDown() override {
    if (Rows().empty())
      return;
    std::cout << "\nPaths chosen per network shape:\n" << Header() << "\n";
    for (const std::string& row : Rows())
      std::cout << row << "\n";
  }
};

::testing::Environment* const kTable = ::testing::AddGlobalTestEnvironment(new PathTable);

bool PathMatches(const std::string& want, const std::string& path) {
  if (want == "relay")
    return path.find("relay/") != std::string::npos;
  size_t from = 0;
  for (;;) {
    size_t bar = want.find('|', from);
    if (want.compare(from, bar == std::string::npos ? std::string::npos
                                                    : bar - from,
                     path) == 0)
      return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

class P2PPaths : public ::testing::TestWithParam<Shape> {};

TEST_P(P2PPaths, FindsAPathAndCarriesTenThousandPacketsEachWay) {
  const Shape& shape = GetParam();
  RK_REQUIRE_PEER(rktest::HaveProgram(testing::P2PPeerPair::Program()),
                  "the peer program is not built: " + testing::P2PPeerPair::Program());
  talk_base::RigService rs;
  talk_base::NetRig::Options options;
  options.c1 = shape.c1;
  options.c2 = shape.c2;
  options.block = shape.block;
  RK_START_RIG_SERVICE(rs, options);

  testing::P2PPeerPair pair(&rs);
  testing::P2PPeerPair::Options peer_options;
  peer_options.tcp_prioritized = shape.tcp_prioritized;
  peer_options.raw = shape.raw;
  ASSERT_TRUE(pair.Start(peer_options)) << pair.log();
  ASSERT_TRUE(pair.WaitWritable(kWritableTimeoutMs)) << "no writable path\n" << pair.log();

  testing::PeerTransfer ends[2];
  const bool carried = pair.Transfer(kPackets, kTransferTimeoutMs, ends);
  const std::string row = Row(shape, ends);
  Rows().push_back(row);
  std::cout << Header() << "\n" << row << std::endl;
  EXPECT_TRUE(carried) << ends[0].line << "\n" << ends[1].line;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("end on c" + std::to_string(i + 1));
    // No loss: the rig drops nothing on these paths.
    EXPECT_EQ(kPackets, ends[i].sent);
    EXPECT_EQ(kPackets, ends[i].received);
    EXPECT_EQ(0u, ends[i].duplicates);
    EXPECT_TRUE(PathMatches(shape.path, ends[i].path))
        << "want " << shape.path << ", got " << ends[i].line;
    // A TCP-prioritised session pairs no UDP candidate of the other end.
    if (shape.tcp_prioritized) {
      EXPECT_EQ(0, ends[i].udp) << ends[i].line;
    }
  }
  pair.Stop();
}

INSTANTIATE_TEST_SUITE_P(Shapes, P2PPaths, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace cricket
