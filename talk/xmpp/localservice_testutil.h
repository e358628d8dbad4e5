#pragma once

#include <string>

namespace buzz {
namespace testing {

// The local stand-in for the service's XMPP server (prosody with the
// project's configuration and module), started through
// scripts/local-service.sh on a free loopback port in a fresh run directory,
// and stopped again when the object goes, also when the test failed. The
// accounts alice / "alice-pass" and bob / "bob-pass" exist on the domain
// "rokva.test". Variables RK_SERVICE_* set in the environment beforehand
// (the STUN and relay ports of the records) reach the service.
class LocalService {
 public:
  LocalService();
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // False when the service did not come up; `log()` then says why.
  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& domain() const { return domain_; }
  const std::string& log() const { return log_; }

  // Kills the server at once: its connections drop without a word.
  void Kill();
  // The orderly stop of the project's script.
  void Stop();

 private:
  std::string Script(const std::string& command);

  std::string dir_;
  std::string log_;
  std::string domain_;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace testing
}  // namespace buzz
