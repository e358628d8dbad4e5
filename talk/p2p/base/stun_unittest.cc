/*
 * Tests for reading and writing STUN messages. A table of hand-built byte strings checks which
 * inputs the read accepts and what it keeps. Messages built through the attribute factories are
 * compared byte for byte with their expected wire form, then read back. Hex and Header let each
 * input be spelled as readable hex, with its type and body length written first. Each test builds
 * its own messages and shares no state with the others.
 */
#include "talk/p2p/base/stun.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/bytebuffer.h"
#include "talk/base/ipaddress.h"
#include "talk/base/socketaddress.h"
#include "talk/base/stringencode.h"

namespace cricket {
namespace {

// Bytes from hex digits; blanks are ignored.
std::string Hex(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  // The decoder writes a terminator after the bytes.
  std::string out(text.size() / 2 + 1, '\0');
  // Shrinks the buffer to the byte count the decoder reports, which drops the extra terminator
  // slot.
  out.resize(talk_base::hex_decode(&out[0], out.size(), text.data(),
                                   text.size()));
  return out;
}

std::string ToHex(const std::string& bytes) {
  return talk_base::hex_encode(bytes.data(), bytes.size());
}

// Reads from a buffer over the given bytes and returns whatever Read reports, so callers see both
// acceptance and the filled message.
bool ReadMessage(const std::string& bytes, StunMessage* msg) {
  talk_base::ByteBuffer buf(bytes.data(), bytes.size());
  return msg->Read(&buf);
}

std::string WriteMessage(const StunMessage& msg) {
  talk_base::ByteBuffer buf;
  msg.Write(&buf);
  return std::string(buf.Data(), buf.Length());
}

// A header with the cookie and the id "0123456789ab".
std::string Header(const std::string& type_and_length) {
  // Gives 20 bytes: 2 for the type, 2 for the body length, 4 for the cookie and the 12-character
  // id, so Header("0001 0004") declares 4 body bytes it does not contain.
  return Hex(type_and_length + "2112a442") + "0123456789ab";
}

// Each row holds an input, whether Read should accept it, and an optional check that runs only on
// accepted rows.
TEST(StunMessage, ReadEdgeCases) {
  struct Row {
    const char* what;
    std::string bytes;
    bool ok;
    std::function<void(const StunMessage&)> check;
  } rows[] = {
      {"19 bytes", Header("0001 0000").substr(0, 19), false, nullptr},
      {"length beyond the data", Header("0001 0004"), false, nullptr},
      {"bare binding request", Header("0001 0000"), true,
       [](const StunMessage& m) {
         EXPECT_EQ(STUN_BINDING_REQUEST, m.type());
         EXPECT_EQ("0123456789ab", m.transaction_id());
         EXPECT_FALSE(m.IsLegacy());
         EXPECT_EQ(nullptr, m.GetAttribute(STUN_ATTR_USERNAME));
       }},
      {"type bit 15", Header("8001 0000"), false, nullptr},
      {"type bit 14", Header("4001 0000"), true,
       [](const StunMessage& m) { EXPECT_EQ(0x4001, m.type()); }},
      {"legacy header", Hex("0001 0000 00000001") + "0123456789ab", true,
       [](const StunMessage& m) {
         EXPECT_TRUE(m.IsLegacy());
         EXPECT_EQ(Hex("00000001") + "0123456789ab", m.transaction_id());
       }},
      {"trailing bytes", Header("0001 0004") + Hex("0006 0000 00"), false,
       nullptr},
      {"truncated attribute header", Header("0001 0002") + Hex("0006"), false,
       nullptr},
      {"unknown attribute skipped with padding",
       Header("0001 0014") + Hex("0022 0005 0102030405 000000") +
           Hex("0006 0004") + "abcd",
       true,
       [](const StunMessage& m) {
         // Body length 0x14 is 20: the unknown 0x0022 attribute has a 4-byte header, 5 value bytes
         // and 3 padding bytes (12), then the username has 4 header bytes and 4 value bytes (8);
         // the read must step over the padding to find the username.
         EXPECT_EQ("abcd", m.GetByteString(STUN_ATTR_USERNAME)->GetString());
       }},
      {"unknown attribute longer than the data",
       Header("0001 0008") + Hex("0022 0005 01020304"), false, nullptr},
      {"lengths a known type refuses are skipped",
       Header("0001 0034") + Hex("0008 0013") + std::string(20, 'i') +
           Hex("0009 0003 00000000") + Hex("000a 0003 00010000") +
           Hex("000d 0008 0000000100000002"),
       true,
       [](const StunMessage& m) {
         // Body length 0x34 is 52: integrity 4+19 (padded to 20), error code 4+3 (padded to 4),
         // unknown attributes 4+3 (padded to 4) and lifetime 4+8. All four are dropped, yet the
         // read succeeds.
         EXPECT_EQ(nullptr, m.GetByteString(STUN_ATTR_MESSAGE_INTEGRITY));
         EXPECT_EQ(nullptr, m.GetErrorCode());
         EXPECT_EQ(nullptr, m.GetUnknownAttributes());
         EXPECT_EQ(nullptr, m.GetUInt32(STUN_ATTR_LIFETIME));
       }},
      {"IPv4 family in a 20-byte address",
       Header("0101 0018") + Hex("0001 0014 0001 1234") + std::string(16, 'a'),
       false, nullptr},
      {"family 3", Header("0101 000c") + Hex("0001 0008 0003 1234 7f000001"),
       false, nullptr},
      {"XOR mapped address alone",
       Header("0101 000c") + Hex("0020 0008 0001 a147 5e12a443"), true,
       [](const StunMessage& m) {
         const StunAddressAttribute* addr =
             m.GetAddress(STUN_ATTR_MAPPED_ADDRESS);
         // Only the XOR attribute is present, yet the lookup for the plain mapped type returns it;
         // its port 0xa147 XOR 0x2112 gives 0x8055 = 32853, and 0x5e12a443 XOR the cookie gives
         // 0x7f000001.
         ASSERT_NE(nullptr, addr);
         EXPECT_EQ(STUN_ATTR_XOR_MAPPED_ADDRESS, addr->type());
         EXPECT_EQ(32853, addr->port());
         EXPECT_EQ("127.0.0.1", addr->ipaddr().ToString());
       }},
      {"IPv6 XOR address in a legacy message",
       Hex("0101 0018 00000001") + "0123456789ab" +
           Hex("0020 0014 0002 a147") + std::string(16, 'x'),
       true,
       [](const StunMessage& m) {
         const StunAddressAttribute* addr =
             m.GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS);
         ASSERT_NE(nullptr, addr);
         // With a 16-byte id there is no 12-byte id to XOR an IPv6 address with, so the attribute
         // is kept but reports family 0.
         EXPECT_EQ(0, addr->family());
       }},
      {"error word with high bits",
       Header("0111 0008") + Hex("0009 0004 00000401"), true,
       [](const StunMessage& m) {
         const StunErrorCodeAttribute* e = m.GetErrorCode();
         ASSERT_NE(nullptr, e);
         // The word 0x00000401 splits into class 4 and number 1, and the code comes back as the
         // raw 0x401, 1025, not 4*100+1.
         EXPECT_EQ(4, e->error_class());
         EXPECT_EQ(1, e->number());
         EXPECT_EQ(1025, e->error_code());
       }},
      {"error reason shorter than declared",
       Header("0111 0008") + Hex("0009 0008 00000190"), false, nullptr},
      {"final byte string without padding",
       Header("0001 0009") + Hex("0006 0005") + "abcde", true,
       [](const StunMessage& m) {
         EXPECT_EQ("abcde", m.GetByteString(STUN_ATTR_USERNAME)->GetString());
       }},
      {"byte string shorter than declared",
       Header("0001 0008") + Hex("0006 0005") + "abcd", false, nullptr},
      {"two attributes of one type",
       Header("0001 0010") + Hex("0006 0004") + "firs" + Hex("0006 0004") +
           "last",
       true,
       [](const StunMessage& m) {
         // Both attributes are read, and the lookup returns the first one in the message.
         EXPECT_EQ("firs", m.GetByteString(STUN_ATTR_USERNAME)->GetString());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StunMessage msg;
    // A fresh message for each row keeps attributes from an earlier row out of later checks.
    EXPECT_EQ(row.ok, ReadMessage(row.bytes, &msg));
    if (row.ok && row.check) row.check(msg);
  }
}

TEST(StunMessage, LegacyHeaderWritesBackUnchanged) {
  // The third word is not the cookie, so the id is 16 bytes: those 4 bytes plus the 12 characters.
  std::string bytes = Hex("0001 0000 00000001") + "0123456789ab";
  StunMessage msg;
  ASSERT_TRUE(ReadMessage(bytes, &msg));
  EXPECT_EQ(ToHex(bytes), ToHex(WriteMessage(msg)));
  // A new message carries the 16-character empty id, so it is legacy too.
  StunMessage fresh;
  EXPECT_EQ(EMPTY_TRANSACTION_ID, fresh.transaction_id());
  EXPECT_TRUE(fresh.IsLegacy());
  // A 5-character id is refused and leaves the id unchanged, because only the lengths tested here
  // (12 and 16) are taken.
  EXPECT_FALSE(fresh.SetTransactionID("short"));
  EXPECT_EQ(EMPTY_TRANSACTION_ID, fresh.transaction_id());
}

TEST(StunMessage, PaddingAndErrorCodeWords) {
  StunMessage msg;
  msg.SetType(STUN_BINDING_ERROR_RESPONSE);
  ASSERT_TRUE(msg.SetTransactionID("0123456789ab"));
  StunByteStringAttribute* user =
      StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
  user->CopyBytes("abcde");
  msg.AddAttribute(user);
  // Body length 12 is the 4-byte attribute header, 5 bytes of "abcde" and 3 padding bytes.
  EXPECT_EQ(12u, msg.length());

  StunErrorCodeAttribute* error = StunAttribute::CreateErrorCode();
  error->SetErrorCode(STUN_ERROR_BAD_REQUEST);
  error->SetReason(STUN_ERROR_REASON_BAD_REQUEST);
  EXPECT_EQ(1, error->error_class());
  // 400 is 0x190: class 1 comes from the byte above the low byte, and number 144 is the low byte
  // 0x90.
  EXPECT_EQ(144, error->number());
  EXPECT_EQ(400, error->error_code());
  msg.AddAttribute(error);

  // Body 0x20 is 32: the username takes 12; the error attribute takes a 4-byte header, length 0x0f
  // (4 bytes of code word plus the 11-character reason), and 1 padding byte, which is 20.
  EXPECT_EQ(ToHex(Header("0111 0020") + Hex("0006 0005") + "abcde" +
                  Hex("000000") + Hex("0009 000f 00000190") + "BAD REQUEST" +
                  Hex("00")),
            ToHex(WriteMessage(msg)));
}

// Every attribute class written and read back.
TEST(StunMessage, RoundTripOfEveryAttributeType) {
  // The 12-character id gives a cookie message and the 16-character id a legacy one, so both
  // header forms are exercised.
  for (const char* id : {"0123456789ab", "0123456789abcdef"}) {
    SCOPED_TRACE(id);
    StunMessage msg;
    msg.SetType(STUN_ALLOCATE_RESPONSE);
    ASSERT_TRUE(msg.SetTransactionID(id));

    const talk_base::SocketAddress v4("192.0.2.33", 40000);
    talk_base::IPAddress ip6;
    ASSERT_TRUE(talk_base::IPFromString("2001:db8::1", &ip6));
    const talk_base::SocketAddress v6(ip6, 5000);

    for (uint16 type : {STUN_ATTR_MAPPED_ADDRESS, STUN_ATTR_DESTINATION_ADDRESS,
                        STUN_ATTR_SOURCE_ADDRESS2}) {
      StunAddressAttribute* a = StunAttribute::CreateAddress(type);
      a->SetAddress(type == STUN_ATTR_SOURCE_ADDRESS2 ? v6 : v4);
      msg.AddAttribute(a);
    }
    StunAddressAttribute* x =
        StunAttribute::CreateAddress(STUN_ATTR_XOR_MAPPED_ADDRESS);
    // The IPv6 form needs a 12-byte id to be XORed with.
    x->SetAddress(msg.IsLegacy() ? v4 : v6);
    msg.AddAttribute(x);

    uint32 value = 1;
    for (uint16 type :
         {STUN_ATTR_LIFETIME, STUN_ATTR_BANDWIDTH, STUN_ATTR_OPTIONS}) {
      StunUInt32Attribute* u = StunAttribute::CreateUInt32(type);
      // value becomes 1000, then 1000000, then 1000000000, one product for each attribute type.
      u->SetValue(value *= 1000);
      // Bit 31 is set on top of 1000000000, so the read must keep the top bit as well as the low
      // bits.
      if (type == STUN_ATTR_OPTIONS) u->SetBit(31, true);
      msg.AddAttribute(u);
    }
    // The integrity value has 20 bytes because a 19-byte one is dropped when read, as the
    // edge-case rows show.
    const std::string strings[] = {"user", std::string(20, '\x5a'),
                                   "\x72\xc6\x4b\xc6", "data\0with\0nul"};
    const uint16 string_types[] = {STUN_ATTR_USERNAME,
                                   STUN_ATTR_MESSAGE_INTEGRITY,
                                   STUN_ATTR_MAGIC_COOKIE, STUN_ATTR_DATA};
    for (int i = 0; i < 4; ++i) {
      StunByteStringAttribute* s =
          StunAttribute::CreateByteString(string_types[i]);
      s->CopyBytes(strings[i].data(), static_cast<uint16>(strings[i].size()));
      msg.AddAttribute(s);
    }
    StunErrorCodeAttribute* e = StunAttribute::CreateErrorCode();
    e->SetErrorCode(STUN_ERROR_STALE_CREDENTIALS);
    e->SetReason(STUN_ERROR_REASON_STALE_CREDENTIALS);
    msg.AddAttribute(e);
    StunUInt16ListAttribute* l = StunAttribute::CreateUnknownAttributes();
    // Three 2-byte types make a 6-byte value, which needs 2 padding bytes, so list padding is
    // covered too.
    for (uint16 t : {0x0022, 0x8002, 0x0003}) l->AddType(t);
    msg.AddAttribute(l);

    const std::string bytes = WriteMessage(msg);
    // The written size must equal the header plus the body length that length() reports after each
    // AddAttribute.
    EXPECT_EQ(kStunHeaderSize + msg.length(), bytes.size());

    StunMessage back;
    // On failure the hex dump of the written bytes is printed, to show where the read stopped.
    ASSERT_TRUE(ReadMessage(bytes, &back)) << ToHex(bytes);
    EXPECT_EQ(STUN_ALLOCATE_RESPONSE, back.type());
    EXPECT_EQ(id, back.transaction_id());
    EXPECT_EQ(v4, back.GetAddress(STUN_ATTR_MAPPED_ADDRESS)->GetAddress());
    EXPECT_EQ(v4, back.GetAddress(STUN_ATTR_DESTINATION_ADDRESS)->GetAddress());
    EXPECT_EQ(v6, back.GetAddress(STUN_ATTR_SOURCE_ADDRESS2)->GetAddress());
    EXPECT_EQ(msg.IsLegacy() ? v4 : v6,
              back.GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS)->GetAddress());
    EXPECT_EQ(1000u, back.GetUInt32(STUN_ATTR_LIFETIME)->value());
    EXPECT_EQ(1000000u, back.GetUInt32(STUN_ATTR_BANDWIDTH)->value());
    EXPECT_TRUE(back.GetUInt32(STUN_ATTR_OPTIONS)->GetBit(31));
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(strings[i], back.GetByteString(string_types[i])->GetString());
    EXPECT_EQ(430, back.GetErrorCode()->error_code());
    EXPECT_EQ("STALE CREDENTIALS", back.GetErrorCode()->reason());
    ASSERT_EQ(3u, back.GetUnknownAttributes()->Size());
    // Index 1 checks that the order of the types survives, not just their count.
    EXPECT_EQ(0x8002, back.GetUnknownAttributes()->GetType(1));
    // Written again, the read message gives the same bytes.
    EXPECT_EQ(ToHex(bytes), ToHex(WriteMessage(back)));
  }
}

TEST(StunMessage, XorAddressOnTheWire) {
  StunMessage msg;
  msg.SetType(STUN_BINDING_RESPONSE);
  ASSERT_TRUE(msg.SetTransactionID("0123456789ab"));
  StunAddressAttribute* x =
      StunAttribute::CreateAddress(STUN_ATTR_XOR_MAPPED_ADDRESS);
  x->SetAddress(talk_base::SocketAddress("127.0.0.1", 32853));
  msg.AddAttribute(x);
  // The port 32853 (0x8055) XOR 0x2112 gives 0xa147, and 0x7f000001 XOR 0x2112a442 gives
  // 0x5e12a443.
  EXPECT_EQ(ToHex(Header("0101 000c") + Hex("0020 0008 0001 a147 5e12a443")),
            ToHex(WriteMessage(msg)));
  // XORing twice gives the plain address back.
  const StunXorAddressAttribute* held =
      static_cast<const StunXorAddressAttribute*>(
          msg.GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS));
  // The wire value 0x5e12a443 read as four bytes is 94.18.164.67.
  EXPECT_EQ("94.18.164.67", held->GetXoredIP().ToString());
}

TEST(StunMessage, ResponseTypes) {
  struct {
    // For requests 1 to 4 the response is the request with 0x0100 set, and the error response is
    // the request with 0x0110 set. Type 5 and type 0 both give the binding answers 0x0101 and
    // 0x0111.
    int request, response, error;
  } rows[] = {{STUN_BINDING_REQUEST, 0x0101, 0x0111},
              {STUN_SHARED_SECRET_REQUEST, 0x0102, 0x0112},
              {STUN_ALLOCATE_REQUEST, 0x0103, 0x0113},
              {STUN_SEND_REQUEST, 0x0104, 0x0114},
              {0x0005, 0x0101, 0x0111},
              {0, 0x0101, 0x0111}};
  for (const auto& row : rows) {
    // The request number is streamed into the message, so a failure names the row that broke.
    EXPECT_EQ(row.response, GetStunResponseType(row.request)) << row.request;
    EXPECT_EQ(row.error, GetStunErrorResponseType(row.request)) << row.request;
  }
}

}  // namespace
}  // namespace cricket
