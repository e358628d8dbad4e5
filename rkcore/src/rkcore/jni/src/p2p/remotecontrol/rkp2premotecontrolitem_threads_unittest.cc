// ctest-labels: remote threads
// An RKP2P stream delivers its reads and state changes on a channel's
// worker thread while the item runs on its own: every byte reaches the
// local viewer in the order the stream delivered it, and the state changes
// land on the item's thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannelmanager.h"
#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrol.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/socketaddress.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "testsupport/ownnetwork.h"

namespace {

using talk_base::RunUntil;

// Ends only a run that is broken: every wait below is for an event, and the
// work behind it (1.3 MB through a worker's posts and a loopback socket)
// takes many seconds under ThreadSanitizer on a loaded machine.
constexpr int kBrokenRunMs = 300000;

TEST(RKP2PItemThreads, WorkerReadsKeepTheirOrder) {
  // Before the worker starts: the item's viewer listener takes a random
  // port from a range the machine's other connections share.
  rktest::EnterOwnNetwork();
  ASSERT_FALSE(HasFailure());
  // The stream finds no channel (no local address is offered); the worker
  // plays the channel's part.
  std::vector<std::string> no_addresses;
  RKP2P::RKP2PChannelManager::SetLocalIPsForTesting(&no_addresses);
  RKP2P::UDTLibrary udt;
  RemoteControl registry(nullptr);
  RKP2PRemoteControlItem* item = static_cast<RKP2PRemoteControlItem*>(
      registry.InitNewRemoteControlItem(901, "p@d/rk_a", "x", false, true));
  RKP2P::RKP2PStream stream(nullptr);
  item->AcceptStream(&stream);
  stream.SetStreamState(RKP2P::RKP2PStream::E_STATE_ESTABISH);
  ASSERT_TRUE(
      RunUntil([&] { return item->GetListenPort() != 0; }, kBrokenRunMs));

  std::unique_ptr<talk_base::AsyncSocket> viewer(
      talk_base::Thread::Current()->socketserver()->CreateAsyncSocket(
          SOCK_STREAM));
  viewer->Connect(talk_base::SocketAddress(
      "127.0.0.1", static_cast<int>(item->GetListenPort())));
  ASSERT_TRUE(RunUntil(
      [&] {
        return item->GetState() == RemoteControlItem::E_STATE_ESTABISHED;
      },
      kBrokenRunMs));

  // 300 blocks of 1 to 9000 bytes: about 1.3 MB, more than the socket
  // buffers hold, so the item's queue and retries take part.
  std::string expected;
  std::thread worker([&stream] {
    for (int i = 0; i < 300; ++i) {
      std::string block(static_cast<size_t>(1 + (i * 7919) % 9000),
                        static_cast<char>('a' + i % 26));
      stream.OnChannelRead(block.data(), static_cast<int>(block.size()));
    }
    stream.SetStreamState(RKP2P::RKP2PStream::E_STATE_DISCONNECT);
  });
  for (int i = 0; i < 300; ++i)
    expected.append(static_cast<size_t>(1 + (i * 7919) % 9000),
                    static_cast<char>('a' + i % 26));
  std::string got;
  char buf[16384];
  bool all = RunUntil(
      [&] {
        int n;
        while ((n = viewer->Recv(buf, sizeof(buf))) > 0)
          got.append(buf, n);
        return got.size() >= expected.size();
      },
      kBrokenRunMs);
  worker.join();
  ASSERT_TRUE(all) << got.size() << " of " << expected.size();
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(RunUntil(
      [&] { return item->GetState() == RemoteControlItem::E_STATE_DISCONNECT; },
      kBrokenRunMs));
  registry.ClearRemoteControlItems();
  RKP2P::RKP2PChannelManager::SetLocalIPsForTesting(nullptr);
}

}  // namespace
