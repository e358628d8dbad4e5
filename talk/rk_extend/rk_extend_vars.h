#pragma once

#include <list>
#include <random>
#include <string>
#include <vector>

// A relay server's attempt counter of one session.
class rk_relay_ticks {
 public:
  explicit rk_relay_ticks(const std::string& server) : server_(server), ticks_(0) {}
  rk_relay_ticks(const rk_relay_ticks&) = default;
  rk_relay_ticks& operator=(const rk_relay_ticks&) = default;

  const std::string& server() const { return server_; }
  // Counts one more attempt and returns the new count (1 the first time).
  int ticks() { return ++ticks_; }

 private:
  std::string server_;
  int ticks_;
};

// The extension settings of one session id.
class rk_session_ext_cfg {
 public:
  explicit rk_session_ext_cfg(const std::string& sid)
      : sid_(sid), tcp_prioritized_(false), relay_ticks_(0) {}

  const std::string& sid() const { return sid_; }
  bool tcp_prioritized() const { return tcp_prioritized_; }
  void set_tcp_prioritized(bool on) { tcp_prioritized_ = on; }

  // Counts one more relay attempt and returns the new count.
  int relay_ticks() { return ++relay_ticks_; }
  // The relay attempt count, unchanged.
  int get_relay_ticks() const { return relay_ticks_; }
  // Counts one more attempt on `server` (exact text) and returns its count.
  int relay_srv_ticks(const std::string& server);

 private:
  std::string sid_;
  bool tcp_prioritized_;
  std::list<rk_relay_ticks> srv_ticks_;
  int relay_ticks_;
};

// Process-wide session extension settings: which sessions must prefer TCP,
// and the server records (STUN and relay information, comma-separated
// key=value items) that the service sent, in arrival order until the first
// hand-out shuffles them. Entries and records live until the process ends.
//
// No lock: the writers (the P2P session manager, the relay-information task)
// and the readers (allocators, transports) all run on the login thread;
// callers must never run two operations at once (a hand-out reorders the
// records, so it is a write too).
class rk_extend_vars {
 public:
  rk_extend_vars();
  virtual ~rk_extend_vars();

  // Sets the TCP flag of `sid`'s entry, creating the entry when missing.
  void SetSessionTcpPrioritized(const char* sid, bool on);
  // When on, every session counts as TCP-prioritised.
  void SetSessionTcpPrioritized(bool on);
  bool IsSessionTcpPrioritized(const char* sid) const;

  void DeleteSessionExtCfg(const char* sid);
  void ClearSessionExtCfg();

  int RelayTicks(const char* sid) { return RelayTicks(sid, nullptr); }
  // With a server: that server's counter after counting one more attempt;
  // without: the session's relay counter after counting one more.
  int RelayTicks(const char* sid, const char* server);
  // False once the session counted more than one relay attempt.
  bool UseTcpRelay(const char* sid) const;

  // Appends a copy of one record text; no check, no de-duplication. Returns 0.
  int AddPortInfo(const std::string& info);
  // Shuffles the stored records in place (the new order stays) and appends
  // them all, in that order, to `out`, which is not cleared first. The
  // shuffle draws from a generator of this object, seeded once, so that no
  // other user of a random generator sees its sequence disturbed.
  void GetPortInfo(std::vector<std::string>& out);

  // The records in their current order, without shuffling.
  const std::vector<std::string>& port_info() const { return port_info_; }

 private:
  rk_session_ext_cfg* Find(const char* sid) const;
  rk_session_ext_cfg* FindOrCreate(const char* sid);

  bool all_tcp_prioritized_;
  std::list<rk_session_ext_cfg*> sessions_;
  std::vector<std::string> port_info_;
  std::mt19937 shuffle_;
};

extern rk_extend_vars g_rk_extend_vars;
