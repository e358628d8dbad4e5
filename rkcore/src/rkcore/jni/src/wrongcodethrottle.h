#pragma once
// Wrong authorisation codes per peer, so that nobody can guess this client's
// code at the speed of its connection. Every door that lets a peer in by the
// code (remote control, the file manager's query and each of its requests,
// the stream proxy's query) checks the code here, through the one throttle
// of the sign-in, so wrong codes count together whichever door they come
// through: the same code opens them all. A peer is its bare JID: a hostile
// user picks new resources at will, but not new accounts.
//
// The first kFreeFailures wrong codes in a row cost nothing (a person
// mistypes); after that the peer must wait before its next code is even
// compared: kFirstDelayMs after the first wrong code past the free ones,
// twice as long after each further one, at most kMaxDelayMs. A code that
// comes while the peer must wait is refused uncompared, the right one too,
// and does not lengthen the wait, so a flood gains nothing and a person who
// stops mistyping waits at most the current delay. A right code forgets the
// peer; a viewer that types the right code never waits.
//
// Read on talk_base::Time() so tests drive it with a fake clock. A peer
// without a wrong code for kForgetMs is forgotten. At most kMaxPeers peers
// are held one by one; when that many are held, every further account
// shares one record, so that many accounts buy no more guesses than the
// table holds plus one, and memory stays bounded however many JIDs fail.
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

  // Whether `code`, sent by `peer` (any JID form), is `own`, this client's
  // code; both in the stored 32-character form. False without comparing
  // while the peer must wait; otherwise compared and counted.
  bool Check(const std::string& peer, const std::string& own,
             const std::string& code);
  // True, counted and logged, while `peer` must wait: its code is to be
  // refused uncompared. For a door that does work before it compares.
  bool Refuses(const std::string& peer);
  // Whether code is own, letter case ignored. A cleared code is stored as
  // the digest of the empty text: it, and an empty own code, match nothing,
  // so that clearing the code shuts every door.
  static bool CodeMatches(const std::string& own, const std::string& code);

  // The milliseconds `peer` must still wait before a code of its is
  // compared; 0 when it may try now.
  int WaitMs(const std::string& peer);
  // The code `peer` sent was compared and was wrong.
  void OnWrongCode(const std::string& peer);
  // The code `peer` sent was right: its count is gone.
  void OnRightCode(const std::string& peer);

  // Peers held one by one (the shared record not included).
  size_t size() const { return m_peers.size(); }
  // Codes compared, and codes refused uncompared, since construction.
  size_t compared() const { return m_compared; }
  size_t refused() const { return m_refused; }

 private:
  struct Record {
    int failures = 0;
    uint32 last = 0;         // time of the last wrong code
    uint32 allowed_at = 0;   // no code is compared before this time
  };
  static std::string Key(const std::string& peer);
  // The peer's record, the shared one when the peer has none and the shared
  // one is in use, or null.
  Record* Find(const std::string& key);
  void ForgetOld(uint32 now);

  std::map<std::string, Record> m_peers;
  Record m_shared;  // failures 0: unused
  size_t m_compared = 0;
  size_t m_refused = 0;
};
