// libFuzzer target: arbitrary bytes read as one STUN message, as a socket
// hands them over. Every accessor of a message that read is exercised and
// the message is written back; when nothing was dropped on the way (the
// written message is as long as the input), reading the written bytes must
// succeed and give the same bytes again. A violation aborts; ASan/UBSan
// catch memory and arithmetic faults.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "talk/base/bytebuffer.h"
#include "talk/base/logging.h"
#include "talk/p2p/base/stun.h"

namespace {

std::string Written(const cricket::StunMessage& msg) {
  talk_base::ByteBuffer buf;
  msg.Write(&buf);
  return std::string(buf.Data(), buf.Length());
}

// False when an address could not be kept (an IPv6 XOR address in a legacy
// message reads as no address, and is written as zeros).
bool Touch(const cricket::StunMessage& msg) {
  using namespace cricket;
  // Any of several XOR addresses may be the IPv6 one.
  bool whole =
      !msg.IsLegacy() || !msg.GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS);
  for (int type : {STUN_ATTR_MAPPED_ADDRESS, STUN_ATTR_DESTINATION_ADDRESS,
                   STUN_ATTR_SOURCE_ADDRESS2, STUN_ATTR_XOR_MAPPED_ADDRESS}) {
    if (const StunAddressAttribute* a = msg.GetAddress(type)) {
      (void)a->GetAddress().ToString();
      (void)a->family();
    }
  }
  for (int type : {STUN_ATTR_LIFETIME, STUN_ATTR_BANDWIDTH, STUN_ATTR_OPTIONS}) {
    if (const StunUInt32Attribute* u = msg.GetUInt32(type)) (void)u->GetBit(31);
  }
  for (int type : {STUN_ATTR_USERNAME, STUN_ATTR_MESSAGE_INTEGRITY,
                   STUN_ATTR_MAGIC_COOKIE, STUN_ATTR_DATA}) {
    if (const StunByteStringAttribute* s = msg.GetByteString(type)) {
      std::string bytes = s->GetString();
      if (!bytes.empty()) (void)s->GetByte(bytes.size() - 1);
    }
  }
  if (const StunErrorCodeAttribute* e = msg.GetErrorCode()) {
    (void)e->error_code();
    (void)e->reason();
  }
  if (const StunUInt16ListAttribute* l = msg.GetUnknownAttributes()) {
    for (size_t i = 0; i < l->Size(); ++i) (void)l->GetType(static_cast<int>(i));
  }
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    talk_base::LogMessage::LogToDebug(talk_base::LS_ERROR + 1);
    return true;
  }();
  (void)quiet;

  cricket::StunMessage msg;
  talk_base::ByteBuffer buf(reinterpret_cast<const char*>(data), size);
  if (!msg.Read(&buf)) return 0;
  bool whole = Touch(msg);

  std::string once = Written(msg);
  if (!whole || once.size() != size) return 0;
  cricket::StunMessage again;
  talk_base::ByteBuffer buf2(once.data(), once.size());
  if (!again.Read(&buf2)) abort();
  if (Written(again) != once) abort();
  return 0;
}
