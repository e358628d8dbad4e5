/*
 * Runs two copies of the peer test program, one in the network namespace of each rig client host,
 * both pointed at the rig's STUN and relay servers. Start launches them. Relay forwards each new
 * "candidate " line that one end prints to the other end's input; relayed_ counts the lines of
 * each end already looked at. RelayUntil repeats this until a check on the ends' output holds or
 * the time runs out. WaitWritable and Transfer are such checks; Transfer also sends commands and
 * reads the "transfer " reports with ParseTransferLine.
 */
#include "talk/p2p/base/p2ppeer_testutil.h"

#include <stdlib.h>

#include <sstream>

#include "talk/base/timeutils.h"
#include "testsupport/realpeer.h"

namespace cricket {
namespace testing {

std::string P2PPeerPair::Program() {
  return rktest::BinaryDir() + "/talk/p2p/base/p2ppeer_testpeer";
}

bool P2PPeerPair::Start(const Options& options) {
  const char* hosts[2] = {"c1", "c2"};
  for (int i = 0; i < 2; ++i) {
    const talk_base::NetRig::Host* host = rs_->rig().host(hosts[i]);
    if (!host)
      return false;
    std::vector<std::string> argv = {"ip", "netns", "exec", host->netns, Program(),
                                     "--stun", rs_->stun_address().ToString(),
                                     "--relay-udp", rs_->relay_udp_address().ToString(),
                                     "--relay-tcp", rs_->relay_tcp_address().ToString(),
                                     "--relay-ssltcp", rs_->relay_ssltcp_address().ToString(),
                                     "--sid", options.sid,
                                     "--size", std::to_string(options.packet_size)};
    if (options.tcp_prioritized)
      argv.push_back("--tcp-prioritized");
    if (options.raw) {
      argv.push_back("--raw");
      argv.push_back(host->address.ToString());
    }
    // The count starts over for the end being started, so Relay scans its output from its first
    // line.
    relayed_[i] = 0;
    if (!ends_[i].Start(argv))
      return false;
  }
  return true;
}

void P2PPeerPair::Relay() {
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> lines = ends_[i].Lines();
    for (; relayed_[i] < lines.size(); ++relayed_[i]) {
      const std::string& line = lines[relayed_[i]];
      // The 10 is the length of "candidate " including its space; the newline is added back
      // because the other end reads its input line by line.
      if (line.compare(0, 10, "candidate ") == 0)
        ends_[1 - i].Send(line + "\n");
    }
  }
}

bool P2PPeerPair::RelayUntil(const std::function<bool()>& done, int timeout_ms) {
  const uint32 deadline = talk_base::TimeAfter(timeout_ms);
  // The turn alternates which end's output the short wait below listens on.
  for (int turn = 0;; turn = 1 - turn) {
    Relay();
    if (done())
      return true;
    // This holds once the current time is past the deadline.
    if (talk_base::TimeIsLater(deadline, talk_base::Time()))
      return false;
    // With both programs gone no more output can come, so the check's present answer is final.
    if (!ends_[0].running() && !ends_[1].running())
      return done();
    // A short wait for news from one end; the other is looked at next turn.
    ends_[turn].WaitForLine([](const std::string&) { return true; }, 5,
                            ends_[turn].Lines().size());
  }
}

int P2PPeerPair::LastLine(int i, const std::string& prefix, size_t from) const {
  std::vector<std::string> lines = ends_[i].Lines();
  for (size_t k = lines.size(); k > from; --k) {
    if (lines[k - 1].compare(0, prefix.size(), prefix) == 0)
      return static_cast<int>(k - 1);
  }
  return -1;
}

bool P2PPeerPair::WaitWritable(int timeout_ms) {
  return RelayUntil([this] { return LastLine(0, "writable") >= 0 && LastLine(1, "writable") >= 0; },
                    timeout_ms);
}

bool P2PPeerPair::Transfer(uint32 count, int timeout_ms, PeerTransfer ends[2]) {
  size_t from[2];
  for (int i = 0; i < 2; ++i) {
    // Lines printed before this command are skipped, so a report from an earlier transfer cannot
    // count.
    from[i] = ends_[i].Lines().size();
    ends_[i].Send("transfer " + std::to_string(count) + "\n");
  }
  bool ok = RelayUntil(
      [&] { return LastLine(0, "transfer ", from[0]) >= 0 && LastLine(1, "transfer ", from[1]) >= 0; },
      timeout_ms);
  if (!ok) {
    // What the ends have so far.
    size_t asked[2];
    for (int i = 0; i < 2; ++i) {
      asked[i] = ends_[i].Lines().size();
      // After a timeout each end is asked to report what it has; up to 3000 ms is allowed for that
      // answer, and ok stays false either way.
      ends_[i].Send("report\n");
    }
    RelayUntil([&] {
      return LastLine(0, "transfer ", asked[0]) >= 0 && LastLine(1, "transfer ", asked[1]) >= 0;
    }, 3000);
  }
  for (int i = 0; i < 2; ++i) {
    ends[i] = PeerTransfer();
    // This takes the latest report printed since the command: the answer to "report" if one came,
    // otherwise the transfer's own report.
    int at = LastLine(i, "transfer ", from[i]);
    if (at >= 0)
      ParseTransferLine(ends_[i].Line(at), &ends[i]);
    // On a timeout neither end is done, even when its counts were complete.
    ends[i].done = ok && ends[i].sent == count && ends[i].received >= count;
  }
  return ok && ends[0].done && ends[1].done;
}

void P2PPeerPair::Stop() {
  for (rktest::PeerProcess& end : ends_) {
    end.Send("quit\n");
    end.CloseInput();
  }
  for (rktest::PeerProcess& end : ends_) {
    // A negative result from the 5000 ms wait makes Stop end the process by force.
    if (end.Wait(5000) < 0)
      end.Stop();
  }
}

std::string P2PPeerPair::log() const {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    out += "--- end " + std::to_string(i + 1) + " output:\n" + ends_[i].Output();
    out += "--- end " + std::to_string(i + 1) + " errors:\n" + ends_[i].Errors();
  }
  return out;
}

bool ParseTransferLine(const std::string& line, PeerTransfer* out) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || word != "transfer")
    return false;
  out->line = line;
  while (words >> word) {
    size_t eq = word.find('=');
    // Words without '=' are skipped, and keys not listed below are ignored.
    if (eq == std::string::npos)
      continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    // strtol stops at the first non-digit, so "rtt=12ms" gives 12 and "sent=x" gives 0.
    const long number = strtol(value.c_str(), nullptr, 10);
    if (key == "sent") out->sent = static_cast<uint32>(number);
    else if (key == "received") out->received = static_cast<uint32>(number);
    else if (key == "duplicates") out->duplicates = static_cast<uint32>(number);
    else if (key == "path") out->path = value;
    else if (key == "connections") out->connections = static_cast<int>(number);
    else if (key == "udp") out->udp = static_cast<int>(number);
    else if (key == "tcp") out->tcp = static_cast<int>(number);
    else if (key == "ssltcp") out->ssltcp = static_cast<int>(number);
    else if (key == "rtt") out->rtt = static_cast<int>(number);
    else if (key == "ms") out->ms = static_cast<int>(number);
  }
  return true;
}

}  // namespace testing
}  // namespace cricket
