#pragma once

// The application's stanza records and the probe presence: Packet carries the
// common attributes and makes stanza ids; PresencePacket writes the probe and
// holds a parsed presence (a probe reply's nonce and item).

#include <stdint.h>

#include <string>

class Packet {
 public:
  virtual ~Packet() = default;

  // "iOS" R and the process-wide counter (then counted up), R being rand()
  // after seeding with the current second. Any thread.
  std::string createIdString();

  std::string to;
  std::string from;
  std::string type;
};

class PresencePacket : public Packet {
 public:
  // The probe presence for the number (no "to" for 0) with the nonce, for
  // the service's XMPP domain.
  std::string ovraPacketWithIDNumber(int32_t number, const std::string& nonce);

  std::string ovra_probe;
  std::string item_jid;
  std::string item_name;
  std::string item_type;
  std::string item_app_type;
  std::string item_app_ver;
};
