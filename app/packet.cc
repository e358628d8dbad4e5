/*
 * Builds stanza ids and the probe presence text. Ids join a random part to a process-wide counter,
 * and both are taken under one lock.
 */
#include "app/packet.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "app/platform/deployment.h"

namespace {
std::mutex g_id_lock;
int32_t g_id_counter = 0;
}  // namespace

std::string Packet::createIdString() {
  std::lock_guard<std::mutex> hold(g_id_lock);
  // Seeding with the current second gives every id made in that second the same random part, so
  // only the counter tells them apart, e.g. iOS<R>0 then iOS<R>1.
  srand(static_cast<unsigned>(time(nullptr)));
  int r = rand();
  std::string id = "iOS" + std::to_string(r) + std::to_string(g_id_counter);
  // Wraps as the signed counter it is, without the overflow.
  g_id_counter = g_id_counter == INT32_MAX ? INT32_MIN : g_id_counter + 1;
  return id;
}

std::string PresencePacket::ovraPacketWithIDNumber(int32_t number, const std::string& nonce) {
  std::string text = "<presence";
  if (number != 0)
    text += " to=\"" + std::to_string(number) + "@" + rkapp::XmppDomain() + "\"";
  text += " type=\"probe\">";
  text += "<u xmlns=\"ovra:probe\">" + nonce + "</u>";
  text += "</presence>";
  return text;
}
