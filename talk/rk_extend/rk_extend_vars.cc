#include "talk/rk_extend/rk_extend_vars.h"

rk_extend_vars g_rk_extend_vars;

int rk_extend_vars::AddPortInfo(const std::string& info) {
  port_info_.push_back(info);
  return 0;
}
