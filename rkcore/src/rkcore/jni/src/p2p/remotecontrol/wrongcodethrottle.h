#pragma once
// Wrong authorisation codes per peer, so that nobody can guess this client's
// code at the speed of its connection. A peer is its bare JID: a hostile
// user picks new resources at will, but not new accounts.
//
// The first kFreeFailures wrong codes in a row cost nothing (a person
// mistypes); after that the peer must wait before its next code is even
// compared: kFirstDelayMs after the first wrong code past the free ones,
// twice as long after each further one, at most kMaxDelayMs. A code that
// comes while the peer must wait is refused uncompared and does not lengthen
// the wait, so a flood gains nothing and a person who stops mistyping waits
// at most the current delay. A right code forgets the peer.
//
// Read on talk_base::Time() so tests drive it with a fake clock. A peer
// without a wrong code for kForgetMs is forgotten; at most kMaxPeers peers
// are held, a new one pushing out the one whose last wrong code is oldest.
//
// Owned by the hub of one sign-in; login thread only, no lock.

#include <stddef.h>

#include <map>
#include <string>

#include "talk/base/basictypes.h"

class WrongCodeThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int kFirstDelayMs = 1000;
  static constexpr int kMaxDelayMs = 10 * 60 * 1000;
  static constexpr int kForgetMs = 60 * 60 * 1000;
  static constexpr size_t kMaxPeers = 1024;

  // The milliseconds `peer` (any JID form) must still wait before a code of
  // its is compared; 0 when it may try now.
  int WaitMs(const std::string& peer);
  // The code `peer` sent was compared and was wrong.
  void OnWrongCode(const std::string& peer);
  // The code `peer` sent was right: its count is gone.
  void OnRightCode(const std::string& peer);
  size_t size() const { return m_peers.size(); }

 private:
  struct Record {
    int failures = 0;
    uint32 last = 0;         // time of the last wrong code
    uint32 allowed_at = 0;   // no code is compared before this time
  };
  static std::string Key(const std::string& peer);
  void ForgetOld(uint32 now);

  std::map<std::string, Record> m_peers;
};
