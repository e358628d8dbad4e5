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
// right code never waits, however many other accounts fail (with one rare
// exception while more accounts fail than the table holds: see Memory).
//
// Read on talk_base::TimeMs64(), the whole monotonic clock, so that a record
// left lying for weeks never reads as new; tests drive it with a fake clock.
// A peer without a wrong code for kForgetMs is forgotten at the next look-up.
//
// Memory: at most kMaxPeers accounts are held, each as a keyed 64-bit digest
// of its bare JID with its count (about a hundred bytes), never the JID. A
// held account is never pushed out for another: it would get its free codes
// back, and a crowd taking turns with more accounts than the table holds
// would then have every code compared.
//
// Beyond the table. While the table is full, an account that is not held
// still has its first code compared, as a newcomer's must be; a wrong one
// puts its digest into a filter of kBeyondBytes in all (two generations of
// a Bloom filter, each kForgetMs long, allocated the first time the table
// is full) and counts in one record that every such account shares: the
// same delay doubling up to kMaxDelayMs, without free codes, since a record
// shared by a crowd cannot give each person its own mistypes. An account
// in the filter waits that shared delay, refused uncompared like a held
// one, until it has been without a wrong code for one to two generations;
// it stays with the shared record meanwhile even when the table has room
// again, and a right code from it does not lift the wait, which stands for
// the whole crowd. The shared record itself is forgotten kForgetMs after
// its last wrong code. So one more account gains nothing from a crowd that
// keeps the table full, and the memory stays the same however many
// accounts fail. The price: the filter may take an account that never
// failed for one that did (rarely: fewer than one newcomer in a million
// while 100,000 accounts fail each hour, about one in 250 while a million
// do), and such a newcomer then shares the crowd's wait, for its first code
// too, while the crowd fails; it is never refused for longer than that.
//
// Owned by the hub of one sign-in; login thread only, no lock.

#include <stddef.h>

#include <list>
#include <string>
#include <unordered_map>

#include "rkcore/src/rkcore/jni/src/agingbloomfilter.h"
#include "talk/base/basictypes.h"

class WrongCodeThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int kFirstDelayMs = 1000;
  static constexpr int kMaxDelayMs = 10 * 60 * 1000;
  static constexpr int kForgetMs = 60 * 60 * 1000;
  static constexpr size_t kMaxPeers = 16384;
  // Two generations of 2^kBeyondBitsLog2 bits for the accounts beyond the
  // table.
  static constexpr int kBeyondBitsLog2 = 24;
  static constexpr size_t kBeyondBytes =
      2 * ((size_t{1} << kBeyondBitsLog2) / 8);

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
  // Wrong codes of accounts beyond the table, counted in the shared record.
  size_t unheld() const { return m_unheld; }
  // Bytes that remember the accounts beyond the table: 0 until the table is
  // first full, then kBeyondBytes whatever their number.
  size_t beyond_bytes() const { return m_beyond.bytes(); }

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
  // Drops the records without a wrong code for kForgetMs, the shared one
  // too.
  void ForgetOld(uint64 now);
  static int DelayMs(int failures);
  // The milliseconds left of `r`'s delay at `now`.
  static int LeftMs(const Record& r, uint64 now);
  // Counts a wrong code in `r` at `now`.
  static void Count(Record* r, uint64 now);

  unsigned char m_key[16];
  Records m_records;
  std::unordered_map<uint64, Records::iterator> m_index;
  // The accounts beyond the table and their one record.
  AgingBloomFilter m_beyond{kBeyondBitsLog2, kForgetMs};
  Record m_shared;
  size_t m_compared = 0;
  size_t m_refused = 0;
  size_t m_unheld = 0;
};
