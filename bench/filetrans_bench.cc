// Peer file transfer across the network rig, in one run: a 200 MB file
// offered by alice (c1) and accepted by bob (c2), timed from the accept to
// bob's "complete", against a plain TCP copy of the same file between the
// same two hosts with socat; prints both throughputs and their ratio. A
// single copy on a fast path varies by a third from run to run, so the two
// are measured in turns over several rounds and their medians compared.
// The transfer's file is on the disk before bob calls it complete, so the
// copy's is too: socat writes a sibling name, which is flushed and renamed
// in place the same way within the copy's time. The copy's time without
// that flush is printed as well.
// The rig's server host runs the local service; both clients are
// tools/rkhost_static. Needs root (network namespaces), prosody, coturn and
// socat.
//
//   filetrans_bench [MEGABYTES] [ROUNDS]   (default 200 and 5)

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchtable.h"
#include "rkcore/src/rkcore/export/righost_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetrans_testutil.h"
#include "talk/placefile/placefile.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

typedef std::chrono::steady_clock Clock;

bool MakeFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece(1 << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i)
    piece[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xff);
  for (size_t done = 0; done < bytes; done += piece.size())
    out.write(piece.data(), static_cast<std::streamsize>(
                                std::min(piece.size(), bytes - done)));
  return static_cast<bool>(out);
}

size_t SizeOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}

// The written file on the disk under the final name, as the transfer's
// receiver puts its own; an empty text, or why not.
std::string FlushIntoPlace(const std::string& written, const std::string& final_path) {
  int fd = open(written.c_str(), O_WRONLY | O_CLOEXEC);
  int error = errno;
  bool placed = fd >= 0 && talk_base::PlaceFile(fd, written, final_path,
                                                talk_base::kPlaceReplacing, &error);
  if (fd >= 0)
    close(fd);
  return placed ? "" : "cannot flush " + written + ": " + strerror(error);
}

int Fail(const std::string& why) {
  fprintf(stderr, "filetrans_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  rktest::SetDirsFromProgram();
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (megabytes == 0 || rounds < 1 || rounds > 50)
    return Fail("usage: filetrans_bench [MEGABYTES] [ROUNDS]");
  const size_t bytes = megabytes * 1000 * 1000;
  talk_base::RigService rs;
  if (rs.Start(talk_base::NetRig::Options()) != talk_base::NetRig::kUp)
    return Fail("rig: " + rs.log());
  rktest::TempFolder tmp("rk_filebench");
  const std::string src = tmp.path() + "src.bin";
  if (tmp.path().empty() || !MakeFile(src, bytes))
    return Fail("no source file");
  auto prefix = [&](const std::string& host) { return rktest::InRigHost(rs, host); };

  const std::string domain = rs.service()->domain();
  std::unique_ptr<rktest::Host> alice_host = rktest::StartRigHost(rs, "c1", "alice");
  std::unique_ptr<rktest::Host> bob_host = rktest::StartRigHost(rs, "c2", "bob");
  rktest::Host& alice = *alice_host;
  rktest::Host& bob = *bob_host;
  if (!rktest::WaitSignedIn({&alice, &bob}, 60000))
    return Fail("a client did not sign in:\n" + alice.Output() + bob.Output());
  // A transfer prints a trace line per piece: read the hosts' output as it
  // comes.
  filetranstest::Follow a(&alice), b(&bob);
  const std::string c2 = rs.rig().host("c2")->address.ToString();

  // Rounds of a plain copy and a transfer, one after the other, so that both
  // see the same machine; the medians are compared.
  std::vector<double> plain_rates, unflushed_rates, lib_rates;
  printf("file transfer across the rig (open hosts), %zu MB, %d rounds\n",
         megabytes, rounds);
  printf("%-28s %10s %10s\n", "", "seconds", "MB/s");
  for (int round = 0; round < rounds; ++round) {
    // The plain copy: socat from c1 to c2.
    const std::string plain = tmp.path() + "plain.bin";
    const std::string written = plain + ".part";
    unlink(plain.c_str());
    unlink(written.c_str());
    rktest::PeerProcess listener;
    std::vector<std::string> listen = prefix("c2");
    for (const char* w : {"socat", "-u", "TCP-LISTEN:45999,reuseaddr"})
      listen.push_back(w);
    listen.push_back("OPEN:" + written + ",creat,trunc");
    if (!listener.Start(listen))
      return Fail("socat listener did not start");
    Clock::time_point t0 = Clock::now();
    rktest::PeerProcess sender;
    std::vector<std::string> send = prefix("c1");
    for (const char* w : {"socat", "-u"})
      send.push_back(w);
    send.push_back("OPEN:" + src);
    send.push_back("TCP:" + c2 + ":45999,retry=50,interval=0.1");
    if (!sender.Start(send) || sender.Wait(600000) != 0 ||
        listener.Wait(600000) != 0)
      return Fail("socat copy failed: " + sender.Errors() + listener.Errors());
    double unflushed_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string flushed = FlushIntoPlace(written, plain);
    if (!flushed.empty())
      return Fail(flushed);
    double plain_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (SizeOf(plain) != bytes)
      return Fail("socat copied " + std::to_string(SizeOf(plain)) + " bytes");

    // The same file through the client library.
    const unsigned int id = 9001 + static_cast<unsigned int>(round);
    const std::string dest = tmp.path() + "received.bin";
    unlink(dest.c_str());
    alice.Send("offer " + std::to_string(id) + " bob@" + domain + "/rk_bob " +
               src);
    if (!b.WaitState(id, 0, 60000))
      return Fail("the offer did not arrive");
    Clock::time_point t1 = Clock::now();
    bob.Send("fileaccept " + std::to_string(id) + " " + dest);
    if (!b.WaitState(id, 14, 900000))
      return Fail("the transfer did not complete");
    double lib_s = std::chrono::duration<double>(Clock::now() - t1).count();
    if (SizeOf(dest) != bytes)
      return Fail("the transfer wrote " + std::to_string(SizeOf(dest)) +
                  " bytes");
    // The sender's item must be gone before the next round's offer.
    if (!a.WaitState(id, 17, 60000))
      return Fail("the sender's item did not end");

    plain_rates.push_back(bytes / plain_s / 1e6);
    unflushed_rates.push_back(bytes / unflushed_s / 1e6);
    lib_rates.push_back(bytes / lib_s / 1e6);
    printf("%d: %-25s %10.2f %10.2f\n", round + 1, "plain TCP copy (socat)",
           plain_s, plain_rates.back());
    printf("%d: %-25s %10.2f %10.2f\n", round + 1, "  the same, unflushed",
           unflushed_s, unflushed_rates.back());
    printf("%d: %-25s %10.2f %10.2f\n", round + 1, "peer file transfer",
           lib_s, lib_rates.back());
    fflush(stdout);
  }
  double plain_mbs = rkbench::Median(plain_rates);
  double unflushed_mbs = rkbench::Median(unflushed_rates);
  double lib_mbs = rkbench::Median(lib_rates);
  printf("%-28s %10s %10.2f\n", "median plain TCP copy", "", plain_mbs);
  printf("%-28s %10s %10.2f\n", "  the same, unflushed", "", unflushed_mbs);
  printf("%-28s %10s %10.2f\n", "median peer file transfer", "", lib_mbs);
  printf("ratio (transfer / plain): %.4f\n", lib_mbs / plain_mbs);
  printf("ratio (transfer / plain, unflushed): %.4f\n", lib_mbs / unflushed_mbs);
  alice.Quit();
  bob.Quit();
  return 0;
}
