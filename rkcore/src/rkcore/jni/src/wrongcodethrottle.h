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
// peer. Only an account that has itself sent a wrong code ever waits: the
// first code of any other account is compared, so a viewer that types the
// right code never waits, however many other accounts fail.
//
// Read on talk_base::TimeMs64(), the whole monotonic clock, so that a record
// left lying for weeks never reads as new; tests drive it with a fake clock.
// A peer without a wrong code for kForgetMs is forgotten at the next look-up.
//
// Memory: at most kMaxPeers accounts are held, each as a keyed 64-bit digest
// of its bare JID with its count (about a hundred bytes), never the JID. A
// held account is never pushed out for another: it would get its free codes
// back, and a crowd taking turns with more accounts than the table holds
// would then have every code compared. So while the table is full, an
// account that is not held has each code compared, as a newcomer's must be,
// and its wrong codes are counted (unheld()) and logged but not held, until
// a held account is forgotten or right. The table is large because of that:
// a crowd must keep that many accounts failing before one more of its
// accounts is not slowed.
//
// Owned by the hub of one sign-in; login thread only, no lock.

#include <stddef.h>

#include <list>
#include <string>
#include <unordered_map>

#include "talk/base/basictypes.h"

class WrongCodeThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int kFirstDelayMs = 1000;
  static constexpr int kMaxDelayMs = 10 * 60 * 1000;
  static constexpr int kForgetMs = 60 * 60 * 1000;
  static constexpr size_t kMaxPeers = 16384;

  // Draws the key of the JID digests from the operating system.
  WrongCodeThrottle();
  WrongCodeThrottle(const WrongCodeThrottle&) = delete;
  WrongCodeThrottle& operator=(const WrongCodeThrottle&) = delete;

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
  // compared: 0 when it may try now, never more than kMaxDelayMs.
  int WaitMs(const std::string& peer);
  // The code `peer` sent was compared and was wrong.
  void OnWrongCode(const std::string& peer);
  // The code `peer` sent was right: its count is gone.
  void OnRightCode(const std::string& peer);

  // Accounts held.
  size_t size() const { return m_index.size(); }
  // Codes compared, and codes refused uncompared, since construction.
  size_t compared() const { return m_compared; }
  size_t refused() const { return m_refused; }
  // Wrong codes of accounts that found the table full and were not held.
  size_t unheld() const { return m_unheld; }

 private:
  struct Record {
    uint64 key = 0;
    int failures = 0;
    uint64 last = 0;  // TimeMs64() of the last wrong code
  };
  // Records in the order of their last wrong code, oldest first: the clock
  // is monotonic, so a record that fails again moves to the back.
  typedef std::list<Record> Records;

  uint64 Key(const std::string& peer) const;
  // Drops the records without a wrong code for kForgetMs.
  void ForgetOld(uint64 now);
  static int DelayMs(int failures);

  unsigned char m_key[16];
  Records m_records;
  std::unordered_map<uint64, Records::iterator> m_index;
  size_t m_compared = 0;
  size_t m_refused = 0;
  size_t m_unheld = 0;
};
