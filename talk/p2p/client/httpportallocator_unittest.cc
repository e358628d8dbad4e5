// ctest-labels: p2p
#include "talk/p2p/client/httpportallocator.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/logcapture_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/fakeportallocator_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/client/httpportallocator_testutil.h"
#include "talk/rk_extend/rk_extend_vars.h"

namespace cricket {
namespace {

using testing::FakeNetworkManager;
using testing::RecordingAllocator;
using testing::RecordingSession;

const talk_base::IPAddress kLoopback(0x7F000001);

class HttpPortAllocatorTest : public ::testing::Test {
 public:
  // The fake clock takes the place of the time source for the fixture's lifetime, so timed work
  // runs only when a test runs the thread's due messages or advances the clock.
  HttpPortAllocatorTest()
      : clock_(100000), thread_(talk_base::Thread::Current()) {
    networks_.SetNetworks({{"eth0", kLoopback}});
  }

  // A fresh session's configurations.
  std::vector<std::string> Configurations(RecordingAllocator* allocator) {
    // The session dies when this returns, so its recorded configurations are copied out first.
    std::unique_ptr<PortAllocatorSession> session(
        allocator->CreateSession("sid", "tcp", "tunnel"));
    session->GetInitialPorts();
    // GetInitialPorts only schedules work; running the due messages here is what makes the
    // configurations reach ConfigReady.
    testing::RunDue(thread_);
    return static_cast<RecordingSession*>(session.get())->configs;
  }

  talk_base::ScopedFakeClock clock_;
  talk_base::Thread* thread_;
  FakeNetworkManager networks_;
};

// The setters ignore empty host lists but clear the token; sessions copy
// what the allocator holds when they are made.
TEST_F(HttpPortAllocatorTest, SettingsAndTheirCopiesInSessions) {
  HttpPortAllocator allocator(&networks_, "veridiza_zuroz");
  EXPECT_TRUE(allocator.stun_hosts().empty());
  EXPECT_TRUE(allocator.relay_hosts().empty());
  EXPECT_EQ("veridiza_zuroz", allocator.user_agent());
  // The PortAllocator base keeps its own user agent, which stays empty; the HTTP allocator's agent
  // lives in agent_.
  EXPECT_EQ("", static_cast<PortAllocator&>(allocator).user_agent());
  // The two-argument constructor sets no packet socket factory.
  EXPECT_EQ(nullptr, allocator.socket_factory());

  allocator.SetStunHosts({talk_base::SocketAddress("stun.rokva.test", 53)});
  allocator.SetRelayHosts({"relay.rokva.test:80"});
  allocator.SetRelayToken("token-1");
  // Empty lists are ignored, so the hosts set just above survive.
  allocator.SetStunHosts({});
  allocator.SetRelayHosts({});
  ASSERT_EQ(1u, allocator.stun_hosts().size());
  EXPECT_EQ("stun.rokva.test:53", allocator.stun_hosts()[0].ToString());
  EXPECT_EQ(std::vector<std::string>{"relay.rokva.test:80"},
            allocator.relay_hosts());

  std::unique_ptr<PortAllocatorSession> session(
      allocator.CreateSession("sid-s", "tcp", "tunnel"));
  auto* http = static_cast<HttpPortAllocatorSessionBase*>(session.get());
  // The session copied "token-1" when it was made, so clearing the allocator's token leaves the
  // session's copy as it was.
  allocator.SetRelayToken("");
  EXPECT_EQ("", allocator.relay_token());
  EXPECT_EQ("token-1", http->relay_token());
  EXPECT_EQ("veridiza_zuroz", http->user_agent());
  EXPECT_EQ("sid-s", session->sid());
}

// One relay record as the sign-in stores it, and the configurations a
// session builds from it: STUN-only first, then one relay server with the
// record's addresses in the order TCP, UDP, SSL-TCP. Each row runs in a
// process of its own, since the records are process-wide.
struct RecordRow {
  const char* what;
  const char* record;  // null: no record stored
  const char* relay_config;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const RecordRow& row, std::ostream* out) { *out << row.what; }

class RelayRecordTest : public HttpPortAllocatorTest,
                        public ::testing::WithParamInterface<RecordRow> {};

TEST_P(RelayRecordTest, ConfigurationFromTheRecord) {
  const RecordRow& row = GetParam();
  if (row.record) g_rk_extend_vars.AddPortInfo(row.record);
  RecordingAllocator allocator(&networks_, false);
  allocator.SetStunHosts({talk_base::SocketAddress("127.0.0.1", 53)});
  // Captures warnings so the "bad" rows can check that rejected ports were logged.
  talk_base::LogCapture log(talk_base::LS_WARNING);
  std::vector<std::string> configs = Configurations(&allocator);
  ASSERT_FALSE(configs.empty());
  // Whatever the record, the first configuration carries only the STUN host and empty credentials.
  EXPECT_EQ("stun=127.0.0.1:53 user= pass= cookie=", configs[0]);
  if (row.relay_config) {
    ASSERT_EQ(2u, configs.size());
    EXPECT_EQ(row.relay_config, configs[1]);
  } else {
    EXPECT_EQ(1u, configs.size());
  }
  // Only rows whose name contains "bad" require the "ignoring relay port" warning.
  if (std::string(row.what).find("bad") != std::string::npos) {
    EXPECT_NE(std::string::npos, log.text().find("ignoring relay port"));
  }
}

// Traces: in "blanks", the empty item between ",," and "noequals" are skipped, and "
// relay.tcp_port =\t443\r\n" trims to relay.tcp_port=443, giving one TCP port. "stun record" has
// no relay items and yields a relay server with no ports. In "bad ports", port 0, 70000 and "x443"
// are all rejected. In the last relay row, "3478abc" reads as 3478 and "+80" as 80. "no record
// yet" yields only the STUN configuration.
INSTANTIATE_TEST_SUITE_P(
    Records, RelayRecordTest,
    ::testing::Values(
        RecordRow{"service", "relay.ip=192.0.2.7,relay.udp_port=3478,"
                             "relay.tcp_port=80,relay.ssltcp_port=443,"
                             "magic_cookie=,username=rokva,password=rokva-relay",
                  "stun=127.0.0.1:53 user=rokva pass=rokva-relay cookie= "
                  "relay0=[tcp 192.0.2.7:80 udp 192.0.2.7:3478 ssltcp "
                  "192.0.2.7:443]"},
        RecordRow{"blanks", " relay.ip = 192.0.2.8 ,, relay.tcp_port =\t443\r\n"
                            ",magic_cookie=c00k1e,noequals",
                  "stun=127.0.0.1:53 user= pass= cookie=c00k1e "
                  "relay0=[tcp 192.0.2.8:443]"},
        RecordRow{"stun record", "stun.ip=192.0.2.9,stun.port=3478",
                  "stun=127.0.0.1:53 user= pass= cookie= relay0=[]"},
        RecordRow{"bad ports", "relay.ip=192.0.2.7,relay.udp_port=0,"
                               "relay.tcp_port=70000,relay.ssltcp_port=x443",
                  "stun=127.0.0.1:53 user= pass= cookie= relay0=[]"},
        RecordRow{"numbers read up to the first non-digit",
                  "relay.ip=192.0.2.7,relay.udp_port=3478abc,relay.tcp_port=+80",
                  "stun=127.0.0.1:53 user= pass= cookie= "
                  "relay0=[tcp 192.0.2.7:80 udp 192.0.2.7:3478]"},
        RecordRow{"no record yet", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<RecordRow>& info) {
      // Each non-alphanumeric character becomes '_', so "bad ports" names the row "bad_ports".
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Each session takes one of the stored records at random.
TEST_F(HttpPortAllocatorTest, SessionsPickRecordsAtRandom) {
  g_rk_extend_vars.AddPortInfo("relay.ip=192.0.2.1,relay.tcp_port=80");
  g_rk_extend_vars.AddPortInfo("relay.ip=192.0.2.2,relay.tcp_port=80");
  RecordingAllocator allocator(&networks_, false);
  allocator.SetStunHosts({talk_base::SocketAddress("127.0.0.1", 53)});
  std::set<std::string> seen;
  // With two records picked at random, 64 sessions that all land on the same one is very unlikely;
  // the loop stops as soon as both have been seen.
  for (int i = 0; i < 64 && seen.size() < 2; ++i) {
    std::vector<std::string> configs = Configurations(&allocator);
    ASSERT_EQ(2u, configs.size());
    seen.insert(configs[1]);
  }
  EXPECT_EQ(2u, seen.size());
}

// The service's STUN-only record beside its relay record: every session
// gets the relay, none an empty relay server.
TEST_F(HttpPortAllocatorTest, SessionsPassOverStunOnlyRecords) {
  // The STUN-only records are stored before and after the relay record, so their position in the
  // list cannot hide a skip.
  g_rk_extend_vars.AddPortInfo("stun.ip=192.0.2.9,stun.port=3478");
  g_rk_extend_vars.AddPortInfo("relay.ip=192.0.2.1,relay.tcp_port=80");
  g_rk_extend_vars.AddPortInfo("stun.ip=192.0.2.10,stun.port=3478");
  RecordingAllocator allocator(&networks_, false);
  allocator.SetStunHosts({talk_base::SocketAddress("127.0.0.1", 53)});
  // Each of the 32 sessions must end on the relay record, never on a STUN-only one that would give
  // "relay0=[]".
  for (int i = 0; i < 32; ++i) {
    std::vector<std::string> configs = Configurations(&allocator);
    ASSERT_EQ(2u, configs.size());
    EXPECT_EQ("stun=127.0.0.1:53 user= pass= cookie= relay0=[tcp 192.0.2.1:80]",
              configs[1]) << "session " << i;
  }
}

// The relay-session request: hosts in turn, port 80 without or with a zero
// port, at most five requests per session; nothing when relay is disabled
// or no host is known.
TEST_F(HttpPortAllocatorTest, RelaySessionRequestTargets) {
  RecordingAllocator allocator(&networks_, false);
  // Both a ":0" port and a missing port become port 80.
  allocator.SetRelayHosts({"relay.rokva.test:0", "relay.rokva.test:443",
                           "relay.rokva.test", "192.0.2.1:8080"});
  std::unique_ptr<PortAllocatorSession> owned(
      allocator.CreateSession("sid", "tcp", "tunnel"));
  auto* session = static_cast<RecordingSession*>(owned.get());
  {
    talk_base::LogCapture log(talk_base::LS_WARNING);
    // With no token, only a warning is logged and requests still go out; the sixth call finds five
    // requests made and gives up without sending.
    for (int i = 0; i < 6; ++i) session->TryCreateRelaySession();
    EXPECT_NE(std::string::npos, log.text().find("No relay auth token found."));
    EXPECT_NE(std::string::npos,
              log.text().find("HttpPortAllocator: maximum number of requests "
                              "reached; giving up on relay."));
  }
  // The hosts are taken in turn: ":0" becomes 80, then 443, then the bare host becomes 80, then
  // 8080, and the fifth request wraps around to the first host at 80.
  EXPECT_EQ((std::vector<std::string>{"relay.rokva.test:80",
                                      "relay.rokva.test:443",
                                      "relay.rokva.test:80", "192.0.2.1:8080",
                                      "relay.rokva.test:80"}),
            session->requests);
  EXPECT_EQ(5, session->attempts());

  // An allocator with no relay hosts logs an error.
  RecordingAllocator empty(&networks_, false);
  std::unique_ptr<PortAllocatorSession> none(
      empty.CreateSession("sid", "tcp", "tunnel"));
  {
    talk_base::LogCapture log(talk_base::LS_ERROR);
    static_cast<RecordingSession*>(none.get())->TryCreateRelaySession();
    EXPECT_NE(std::string::npos,
              log.text().find("HttpPortAllocator: no relay hosts configured."));
  }

  RecordingAllocator disabled(&networks_, false);
  disabled.SetRelayHosts({"relay.rokva.test"});
  // With relay disabled, the request is neither sent nor counted as an attempt.
  disabled.set_flags(ALLOCATOR_DISABLE_RELAY);
  std::unique_ptr<PortAllocatorSession> off(
      disabled.CreateSession("sid", "tcp", "tunnel"));
  auto* off_session = static_cast<RecordingSession*>(off.get());
  off_session->TryCreateRelaySession();
  EXPECT_TRUE(off_session->requests.empty());
  EXPECT_EQ(0, off_session->attempts());
}

}  // namespace
}  // namespace cricket
