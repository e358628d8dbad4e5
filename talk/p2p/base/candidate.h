#pragma once

#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/socketaddress.h"

namespace cricket {

// Candidate types: a port's own address, the public address a STUN server
// saw, and an address allocated on a relay server.
extern const char LOCAL_PORT_TYPE[];  // "local"
extern const char STUN_PORT_TYPE[];   // "stun"
extern const char RELAY_PORT_TYPE[];  // "relay"

// One transport address at which a client can be reached for one named
// channel of a session. A plain value, copied freely; no thread rule.
class Candidate {
 public:
  // Empty texts and address, preference 0, generation 0.
  Candidate() : preference_(0), generation_(0) {}

  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }

  // "udp", "tcp" or "ssltcp" (not checked here).
  const std::string& protocol() const { return protocol_; }
  void set_protocol(const std::string& protocol) { protocol_ = protocol; }

  const talk_base::SocketAddress& address() const { return address_; }
  void set_address(const talk_base::SocketAddress& address) {
    address_ = address;
  }

  // Higher is better.
  float preference() const { return preference_; }
  void set_preference(float preference) { preference_ = preference; }
  // Six significant digits without trailing zeros: 1.0 gives "1".
  std::string preference_str() const;
  // Takes the leading number of the text and ignores the rest; a text
  // without one leaves the preference as it was.
  void set_preference_str(const std::string& preference);

  // The port's username fragment; incoming checks are matched on it.
  const std::string& username() const { return username_; }
  void set_username(const std::string& username) { username_ = username; }

  const std::string& password() const { return password_; }
  void set_password(const std::string& password) { password_ = password; }

  // One of the port types above.
  const std::string& type() const { return type_; }
  void set_type(const std::string& type) { type_ = type; }

  // Name of the local interface; informational only.
  const std::string& network_name() const { return network_name_; }
  void set_network_name(const std::string& network_name) {
    network_name_ = network_name;
  }

  // Index of the allocator session that made the candidate in its channel.
  uint32 generation() const { return generation_; }
  void set_generation(uint32 generation) { generation_ = generation; }
  std::string generation_str() const;
  // As set_preference_str, for an unsigned decimal.
  void set_generation_str(const std::string& generation);

  // Same name, protocol, address, username, password, type and generation;
  // preference and network name do not count.
  bool IsEquivalent(const Candidate& other) const;

 private:
  std::string name_;
  std::string protocol_;
  talk_base::SocketAddress address_;
  float preference_;
  std::string username_;
  std::string password_;
  std::string type_;
  std::string network_name_;
  uint32 generation_;
};

}  // namespace cricket
