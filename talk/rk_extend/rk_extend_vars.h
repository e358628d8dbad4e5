#pragma once

#include <string>
#include <vector>

// Process-wide session extension settings. At this stage it holds the server
// records (STUN and relay information, comma-separated key=value items) that
// the service sent, in arrival order. Login thread only: nothing is locked.
class rk_extend_vars {
 public:
  rk_extend_vars() {}

  // Appends a copy of one record text; no check, no de-duplication. Returns 0.
  int AddPortInfo(const std::string& info);

  const std::vector<std::string>& port_info() const { return port_info_; }

 private:
  std::vector<std::string> port_info_;
};

extern rk_extend_vars g_rk_extend_vars;
