#pragma once
// The proxy settings of the environment for one test: while the object lives
// the proxy variables (all_proxy, https_proxy, http_proxy, no_proxy, in both
// cases) are unset, and HOME is `home` when one is given; the values the
// test process had come back when it goes.

#include <map>
#include <string>

namespace talk_base {

class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::string& home = "");
  ~ScopedProxyEnvironment();
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

  // Unsets every proxy variable again (HOME stays).
  static void Clear();

 private:
  std::map<std::string, std::string> saved_;  // name -> value it had
};

}  // namespace talk_base
