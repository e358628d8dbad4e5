#include "talk/base/network.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace talk_base {
namespace {

Network* Net(const char* name, const char* ip) {
  IPAddress addr;
  EXPECT_TRUE(IPFromString(ip, &addr));
  return new Network(name, name, addr);
}

TEST(Network, IgnoreRule) {
  struct Row {
    const char* name;
    const char* ip;
    bool ignored;
  } rows[] = {
      {"lo0", "127.0.0.1", true},      {"lo", "10.1.1.1", true},
      {"en0", "192.168.1.10", false},  {"vnic0", "10.211.55.2", true},
      {"vmnet1", "172.16.1.1", true},  {"en1", "111.111.111.5", true},
      {"en1", "111.111.11.5", false},  {"en2", "0.1.2.3", true},
      {"en2", "1.0.0.0", false},       {"LO0", "10.0.0.1", false},
  };
  for (const Row& row : rows) {
    Network* n = Net(row.name, row.ip);
    EXPECT_EQ(row.ignored, BasicNetworkManager::IsIgnoredNetwork(*n))
        << row.name << " " << row.ip;
    delete n;
  }
  Network n("en0 (Wi-Fi)", "en0 (Wi-Fi)", IPAddress(0xC0A8010Au));
  EXPECT_EQ("Net[en0:192.168.1.10]", n.ToString());
}

class TestManager : public NetworkManagerBase, public sigslot::has_slots<> {
 public:
  TestManager() {
    SignalNetworksChanged.connect(this, &TestManager::OnChanged);
  }
  virtual void StartUpdating() override {}
  virtual void StopUpdating() override {}
  void OnChanged() { ++changes; }
  NetworkList Current() {
    NetworkList list;
    GetNetworks(&list);
    return list;
  }
  int changes = 0;
};

// Additions, identical rescans, changed IPs, removals and re-appearance.
TEST(NetworkManagerBase, MergeReportsRealChangesOnly) {
  TestManager m;
  m.MergeNetworkList(NetworkList());
  EXPECT_EQ(0, m.changes);  // nothing found: nothing changed

  m.MergeNetworkList({Net("en1", "10.0.0.2"), Net("en0", "10.0.0.1")});
  EXPECT_EQ(1, m.changes);
  NetworkList first = m.Current();
  ASSERT_EQ(2u, first.size());
  EXPECT_EQ("en0", first[0]->name());  // sorted by name
  EXPECT_EQ("en1", first[1]->name());

  m.MergeNetworkList({Net("en0", "10.0.0.1"), Net("en1", "10.0.0.2")});
  EXPECT_EQ(1, m.changes);

  m.MergeNetworkList({Net("en0", "10.0.0.9"), Net("en1", "10.0.0.2")});
  EXPECT_EQ(2, m.changes);
  EXPECT_EQ(first[0], m.Current()[0]);  // same object, new IP
  EXPECT_EQ("10.0.0.9", first[0]->ip().ToString());

  m.MergeNetworkList({Net("en1", "10.0.0.2")});
  EXPECT_EQ(3, m.changes);
  EXPECT_EQ(1u, m.Current().size());

  m.MergeNetworkList({Net("en0", "10.0.0.9"), Net("en1", "10.0.0.2")});
  EXPECT_EQ(4, m.changes);
  EXPECT_EQ(first[0], m.Current()[0]);  // the same object again
}

// Two addresses on one interface are two networks and stay put across
// rescans, instead of one network flip-flopping between them.
TEST(NetworkManagerBase, TwoAddressesOnOneInterfaceAreStable) {
  TestManager m;
  m.MergeNetworkList({Net("eth0", "10.0.0.1"), Net("eth0", "10.0.0.2")});
  EXPECT_EQ(1, m.changes);
  NetworkList list = m.Current();
  ASSERT_EQ(2u, list.size());
  EXPECT_NE(list[0], list[1]);
  EXPECT_EQ("10.0.0.1", list[0]->ip().ToString());
  EXPECT_EQ("10.0.0.2", list[1]->ip().ToString());
  for (int i = 0; i < 3; ++i) {
    m.MergeNetworkList({Net("eth0", "10.0.0.1"), Net("eth0", "10.0.0.2")});
  }
  EXPECT_EQ(1, m.changes);
  EXPECT_EQ("eth0", list[1]->name());
  EXPECT_EQ("eth0", list[1]->description());
}

// The real scan, inside a network namespace this test makes: veth
// interfaces appear, change, vanish and come back while the manager runs.
class Listener : public sigslot::has_slots<> {
 public:
  void OnChanged() { ++changes; }
  void OnError() { ++errors; }
  int changes = 0;
  int errors = 0;
};

std::string Names(BasicNetworkManager* m) {
  NetworkList list;
  m->GetNetworks(&list);
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) {
    s += list[i]->name() + "=" + list[i]->ip().ToString() + " ";
  }
  return s;
}

void Sh(const std::string& cmd) {
  ASSERT_EQ(0, system((cmd + " 2>&1").c_str())) << cmd;
}

TEST(BasicNetworkManager, ScansInsideNetworkNamespace) {
  if (!getenv("RK_NETNS_CHILD")) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string cmd = std::string("unshare -rn env RK_NETNS_CHILD=1 ") + exe +
                      " --gtest_filter=BasicNetworkManager."
                      "ScansInsideNetworkNamespace";
    if (system("unshare -rn ip link add rkv0 type veth peer name rkv1 "
               ">/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "network namespaces with veth interfaces are refused "
                      "here (unshare -rn); the scan is not tested";
    }
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    return;
  }

  // In the namespace: only lo exists, and it is ignored.
  ScopedFakeClock clock;
  Thread* thread = Thread::Current();
  BasicNetworkManager m;
  Listener l;
  m.SignalNetworksChanged.connect(&l, &Listener::OnChanged);
  m.SignalError.connect(&l, &Listener::OnError);
  auto rescan = [&] {
    clock.AdvanceTime(2000);
    thread->socketserver()->WakeUp();
    talk_base::RunPending();
  };

  m.StartUpdating();
  talk_base::RunPending();
  EXPECT_EQ("", Names(&m));
  EXPECT_EQ(0, l.changes);
  // A second start after a successful (if empty) scan tells the new user.
  m.StartUpdating();
  talk_base::RunPending();
  EXPECT_EQ(1, l.changes);

  Sh("ip link add rkv0 type veth peer name rkv1");
  Sh("ip addr add 10.77.0.1/24 dev rkv0");
  Sh("ip addr add 10.77.0.2/24 dev rkv0");
  Sh("ip addr add 111.111.111.7/24 dev rkv1");
  rescan();
  EXPECT_EQ("rkv0=10.77.0.1 rkv0=10.77.0.2 ", Names(&m));
  EXPECT_EQ(2, l.changes);
  NetworkList before;
  m.GetNetworks(&before);

  rescan();
  rescan();
  EXPECT_EQ(2, l.changes);  // stable, no flip-flop

  Sh("ip link del rkv0");
  rescan();
  EXPECT_EQ("", Names(&m));
  EXPECT_EQ(3, l.changes);

  Sh("ip link add rkv0 type veth peer name rkv1");
  Sh("ip addr add 10.77.0.1/24 dev rkv0");
  rescan();
  EXPECT_EQ("rkv0=10.77.0.1 ", Names(&m));
  EXPECT_EQ(4, l.changes);
  NetworkList after;
  m.GetNetworks(&after);
  EXPECT_EQ(before[0], after[0]);  // the same object came back

  // A new user after a successful scan hears of the list at once.
  m.StartUpdating();
  talk_base::RunPending();
  EXPECT_EQ(5, l.changes);

  // Three starts: two stops keep scanning, the third stops it.
  m.StopUpdating();
  m.StopUpdating();
  Sh("ip addr add 10.77.0.3/24 dev rkv0");
  rescan();
  EXPECT_EQ(6, l.changes);
  m.StopUpdating();
  Sh("ip addr add 10.77.0.4/24 dev rkv0");
  rescan();
  EXPECT_EQ(6, l.changes);

  // Started again after the last stop: the first rescan reports, also when
  // it finds the very list the manager kept (the user starting it waits for
  // that report before it makes any port).
  m.StartUpdating();
  talk_base::RunPending();
  EXPECT_EQ(7, l.changes);  // 10.77.0.4 is new
  m.StopUpdating();
  m.StartUpdating();
  talk_base::RunPending();
  EXPECT_EQ(8, l.changes);  // nothing new, reported all the same
  rescan();
  EXPECT_EQ(8, l.changes);  // and only once
  EXPECT_EQ(0, l.errors);
}

}  // namespace
}  // namespace talk_base
