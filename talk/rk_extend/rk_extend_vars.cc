/*
 * Keeps process-wide settings per session id and a list of server records handed out in shuffled
 * order. Sessions are heap-allocated entries in a list, searched one by one by exact id text; a
 * null id counts as the empty id. Setters and relay counters go through FindOrCreate, so they add
 * an entry on first use, while queries go through Find and never add one. The object owns every
 * entry and frees it in DeleteSessionExtCfg, ClearSessionExtCfg or the destructor.
 */
#include "talk/rk_extend/rk_extend_vars.h"

#include <algorithm>
#include <chrono>

rk_extend_vars g_rk_extend_vars;

int rk_session_ext_cfg::relay_srv_ticks(const std::string& server) {
  for (rk_relay_ticks& t : srv_ticks_) {
    if (t.server() == server)
      return t.ticks();
  }
  // An unknown server starts a new counter at 0, so this first call returns 1.
  srv_ticks_.push_back(rk_relay_ticks(server));
  return srv_ticks_.back().ticks();
}

rk_extend_vars::rk_extend_vars()
    : all_tcp_prioritized_(false),
      shuffle_(static_cast<std::mt19937::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^
          std::random_device()())) {}

rk_extend_vars::~rk_extend_vars() {
  ClearSessionExtCfg();
}

rk_session_ext_cfg* rk_extend_vars::Find(const char* sid) const {
  const std::string id(sid ? sid : "");
  for (rk_session_ext_cfg* cfg : sessions_) {
    if (cfg->sid() == id)
      return cfg;
  }
  return nullptr;
}

rk_session_ext_cfg* rk_extend_vars::FindOrCreate(const char* sid) {
  rk_session_ext_cfg* cfg = Find(sid);
  if (!cfg) {
    cfg = new rk_session_ext_cfg(sid ? sid : "");
    sessions_.push_back(cfg);
  }
  return cfg;
}

void rk_extend_vars::SetSessionTcpPrioritized(const char* sid, bool on) {
  FindOrCreate(sid)->set_tcp_prioritized(on);
}

void rk_extend_vars::SetSessionTcpPrioritized(bool on) {
  all_tcp_prioritized_ = on;
}

bool rk_extend_vars::IsSessionTcpPrioritized(const char* sid) const {
  // The global switch wins over every entry, even one set to false.
  if (all_tcp_prioritized_)
    return true;
  const rk_session_ext_cfg* cfg = Find(sid);
  return cfg && cfg->tcp_prioritized();
}

void rk_extend_vars::DeleteSessionExtCfg(const char* sid) {
  rk_session_ext_cfg* cfg = Find(sid);
  if (cfg) {
    // Ids are unique in the list, so removing by pointer drops exactly one node.
    sessions_.remove(cfg);
    delete cfg;
  }
}

void rk_extend_vars::ClearSessionExtCfg() {
  for (rk_session_ext_cfg* cfg : sessions_)
    delete cfg;
  sessions_.clear();
}

int rk_extend_vars::RelayTicks(const char* sid, const char* server) {
  rk_session_ext_cfg* cfg = FindOrCreate(sid);
  return server ? cfg->relay_srv_ticks(server) : cfg->relay_ticks();
}

bool rk_extend_vars::UseTcpRelay(const char* sid) const {
  const rk_session_ext_cfg* cfg = Find(sid);
  // For example, two RelayTicks(sid) calls make the count 2, which is more than 1, so this returns
  // false. Per-server counts never change this value.
  return !(cfg && cfg->get_relay_ticks() > 1);
}

int rk_extend_vars::AddPortInfo(const std::string& info) {
  port_info_.push_back(info);
  return 0;
}

void rk_extend_vars::GetPortInfo(std::vector<std::string>& out) {
  // The reorder stays in port_info_, so each call starts from the order left by the previous call.
  std::shuffle(port_info_.begin(), port_info_.end(), shuffle_);
  out.insert(out.end(), port_info_.begin(), port_info_.end());
}
