// Stanza ids, the probe presence text and the presence parser.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/packet.h"
#include "app/platform/mainqueue.h"
#include "app/presentparser.h"

namespace {

class Receiver : public ovraDelegate {
 public:
  void reciveOvraPacket(std::shared_ptr<PresencePacket> packet) override {
    packets.push_back(packet);
  }
  std::vector<std::shared_ptr<PresencePacket>> packets;
};

TEST(Packet, ProbeTextByteForByte) {
  setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
  PresencePacket p;
  EXPECT_EQ(
      "<presence to=\"12345@rokva.test\" type=\"probe\"><u xmlns=\"ovra:probe\">1234567</u>"
      "</presence>",
      p.ovraPacketWithIDNumber(12345, "1234567"));
  EXPECT_EQ("<presence type=\"probe\"><u xmlns=\"ovra:probe\">0000001</u></presence>",
            p.ovraPacketWithIDNumber(0, "0000001"));
  EXPECT_EQ("<presence to=\"-5@rokva.test\" type=\"probe\"><u xmlns=\"ovra:probe\">1</u>"
            "</presence>",
            p.ovraPacketWithIDNumber(-5, "1"));
}

// Ids of one second share R; the counter, from 0, keeps them apart.
TEST(Packet, IdStringsCountUp) {
  Packet p;
  std::string a = p.createIdString();
  std::string b = p.createIdString();
  ASSERT_EQ(0u, a.find("iOS"));
  ASSERT_EQ(a.back(), '0');
  std::string r = a.substr(3, a.size() - 4);
  if (b.size() == a.size() && b.compare(0, b.size() - 1, a, 0, a.size() - 1) == 0)
    EXPECT_EQ("iOS" + r + "1", b);  // same second
  else
    EXPECT_EQ('1', b.back());
}

// What each presence text delivers on the main queue; a broken text or one
// without a cli:presence root delivers nothing or an empty packet.
TEST(PresentParser, ReadsProbeReplies) {
  rkapp::MainQueue::Get().Reset();
  struct {
    const char* text;
    int delivered;  // 0 none, 1 a packet, 2 null
    const char* nonce;
    const char* jid;
    const char* name;
    const char* type;
  } cases[] = {
      {"<cli:presence xmlns:cli=\"jabber:client\" from=\"55@d\" to=\"me@d/rk_m\" type=\"probe\">"
       "<u xmlns=\"ovra:probe\">7654321</u><items xmlns=\"ovra:probe\"><item jid=\"55@d/rk_m\" "
       "name=\"办公室\" type=\"t\" app_type=\"a\" app_ver=\"1\"/></items></cli:presence>",
       1, "7654321", "55@d/rk_m", "办公室", "probe"},
      {"<cli:presence from=\"55@d/rk_m\" type=\"unavailable\"><u>9</u><item jid=\"x\"/>"
       "</cli:presence>",
       1, "", "", "", "unavailable"},
      {"<cli:presence type=\"probe\"><u>1111111</u>tail<item jid=\"j\"/></cli:presence>", 1,
       "tail", "j", "", "probe"},
      {"<presence type=\"probe\"><u>1</u></presence>", 2, "", "", "", ""},
      {"<cli:presence type=\"probe\"><u>1</u>", 0, "", "", "", ""},
      {"not xml", 0, "", "", "", ""},
  };
  PresentParser parser;
  Receiver receiver;
  parser.setOvradelegate(&receiver);
  for (const auto& c : cases) {
    receiver.packets.clear();
    parser.starPresentXMLParser(c.text);
    EXPECT_TRUE(receiver.packets.empty());  // only from the main queue
    rkapp::MainQueue::Get().RunPending();
    if (c.delivered == 0) {
      EXPECT_TRUE(receiver.packets.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(1u, receiver.packets.size()) << c.text;
    auto p = receiver.packets[0];
    if (c.delivered == 2) {
      EXPECT_EQ(nullptr, p) << c.text;
      continue;
    }
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.nonce, p->ovra_probe) << c.text;
    EXPECT_EQ(c.jid, p->item_jid) << c.text;
    EXPECT_EQ(c.name, p->item_name) << c.text;
    EXPECT_EQ(c.type, p->type) << c.text;
  }
  // A window that went cleared the slot: a late reply reaches nobody.
  parser.starPresentXMLParser(cases[0].text);
  parser.setOvradelegate(nullptr);
  receiver.packets.clear();
  rkapp::MainQueue::Get().RunPending();
  EXPECT_TRUE(receiver.packets.empty());
}

}  // namespace
