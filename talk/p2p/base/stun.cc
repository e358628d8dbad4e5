/*
 * Encodes and decodes STUN messages, both the RFC 5389 form and the legacy form with a 16-byte
 * transaction id. StunMessage::Read parses the 20-byte header, then loops over type-length-value
 * records. StunAttribute::Create picks a subclass by type and checks the declared length, and each
 * subclass's Read fills its value and skips its padding. Write runs the same path in reverse. The
 * message owns its attributes, and an XOR address attribute keeps a pointer back to its message,
 * because its IPv6 form is XORed with the message's transaction id.
 */
#include "talk/p2p/base/stun.h"

#include <netinet/in.h>

#include <cstring>

#include "talk/base/common.h"
#include "talk/base/logging.h"

namespace cricket {

const char STUN_ERROR_REASON_BAD_REQUEST[] = "BAD REQUEST";
const char STUN_ERROR_REASON_STALE_CREDENTIALS[] = "STALE CREDENTIALS";
const char STUN_ERROR_REASON_SERVER_ERROR[] = "SERVER ERROR";

// Sixteen characters, so a newly constructed message counts as legacy until SetTransactionID gives
// it a 12-byte id.
const char EMPTY_TRANSACTION_ID[] = "0000000000000000";

namespace {

// These are the family byte values on the wire, which differ from the AF_INET and AF_INET6
// constants.
const uint8 STUN_ADDRESS_IPV4 = 1;
const uint8 STUN_ADDRESS_IPV6 = 2;
// The value length covers 1 reserved byte, 1 family byte, 2 port bytes and the address: 4 + 4 = 8
// for IPv4 and 4 + 16 = 20 for IPv6.
const uint16 kStunAddressLengthIPv4 = 8;
const uint16 kStunAddressLengthIPv6 = 20;
const uint16 kMessageIntegrityLength = 20;
// The port of an XOR address is XORed with the cookie's top half.
const uint16 kXorPortMask = kStunMagicCookie >> 16;

// Rounds up to a multiple of 4 by adding 3 and clearing the two low bits: 5 gives 8, 8 stays 8,
// and 0 stays 0.
size_t PaddedLength(size_t length) { return (length + 3) & ~size_t(3); }

}  // namespace

// A request type not listed here, the binding request included, maps to the binding response.
int GetStunResponseType(int request_type) {
  switch (request_type) {
    case STUN_SHARED_SECRET_REQUEST: return STUN_SHARED_SECRET_RESPONSE;
    case STUN_ALLOCATE_REQUEST: return STUN_ALLOCATE_RESPONSE;
    case STUN_SEND_REQUEST: return STUN_SEND_RESPONSE;
    default: return STUN_BINDING_RESPONSE;
  }
}

int GetStunErrorResponseType(int request_type) {
  switch (request_type) {
    case STUN_SHARED_SECRET_REQUEST: return STUN_SHARED_SECRET_ERROR_RESPONSE;
    case STUN_ALLOCATE_REQUEST: return STUN_ALLOCATE_ERROR_RESPONSE;
    case STUN_SEND_REQUEST: return STUN_SEND_ERROR_RESPONSE;
    default: return STUN_BINDING_ERROR_RESPONSE;
  }
}

// StunMessage

StunMessage::StunMessage()
    : type_(0), length_(0), transaction_id_(EMPTY_TRANSACTION_ID) {}

// The message owns every attribute it holds, whether added with AddAttribute or created by Read.
StunMessage::~StunMessage() {
  for (StunAttribute* attr : attrs_) delete attr;
}

bool StunMessage::IsValidTransactionId(const std::string& id) {
  return id.size() == kStunTransactionIdLength ||
         id.size() == kStunLegacyTransactionIdLength;
}

bool StunMessage::SetTransactionID(const std::string& id) {
  if (!IsValidTransactionId(id)) return false;
  transaction_id_ = id;
  return true;
}

bool StunMessage::IsLegacy() const {
  return transaction_id_.size() == kStunLegacyTransactionIdLength;
}

void StunMessage::AddAttribute(StunAttribute* attr) {
  attrs_.push_back(attr);
  attr->SetOwner(this);
  // Each attribute adds its 4-byte type and length header plus its padded value: a 5-byte username
  // adds 4 + 8 = 12. A value changed after this call leaves the message length stale.
  length_ = static_cast<uint16>(length_ + 4 + PaddedLength(attr->length()));
}

// A linear scan, so with duplicate types the first one wins.
const StunAttribute* StunMessage::GetAttribute(int type) const {
  for (const StunAttribute* attr : attrs_) {
    if (attr->type() == type) return attr;
  }
  return nullptr;
}

const StunAddressAttribute* StunMessage::GetAddress(int type) const {
  switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS: {
      // An RFC 5389 server may send the XOR form alone.
      const StunAttribute* attr = GetAttribute(STUN_ATTR_MAPPED_ADDRESS);
      // The XOR attribute already holds the de-XORed address after Read, so the caller sees a
      // plain address either way.
      if (!attr) attr = GetAttribute(STUN_ATTR_XOR_MAPPED_ADDRESS);
      return static_cast<const StunAddressAttribute*>(attr);
    }
    case STUN_ATTR_DESTINATION_ADDRESS:
    case STUN_ATTR_SOURCE_ADDRESS2:
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
      return static_cast<const StunAddressAttribute*>(GetAttribute(type));
    default:
      ASSERT(false);
      return nullptr;
  }
}

const StunUInt32Attribute* StunMessage::GetUInt32(int type) const {
  switch (type) {
    case STUN_ATTR_LIFETIME:
    case STUN_ATTR_BANDWIDTH:
    case STUN_ATTR_OPTIONS:
      return static_cast<const StunUInt32Attribute*>(GetAttribute(type));
    default:
      ASSERT(false);
      return nullptr;
  }
}

const StunByteStringAttribute* StunMessage::GetByteString(int type) const {
  switch (type) {
    case STUN_ATTR_USERNAME:
    case STUN_ATTR_MESSAGE_INTEGRITY:
    case STUN_ATTR_MAGIC_COOKIE:
    case STUN_ATTR_DATA:
      return static_cast<const StunByteStringAttribute*>(GetAttribute(type));
    default:
      ASSERT(false);
      return nullptr;
  }
}

const StunErrorCodeAttribute* StunMessage::GetErrorCode() const {
  return static_cast<const StunErrorCodeAttribute*>(
      GetAttribute(STUN_ATTR_ERROR_CODE));
}

const StunUInt16ListAttribute* StunMessage::GetUnknownAttributes() const {
  return static_cast<const StunUInt16ListAttribute*>(
      GetAttribute(STUN_ATTR_UNKNOWN_ATTRIBUTES));
}

// The parse order is header, length check, then attributes. The type, id and length fields are
// overwritten before any later check can fail.
bool StunMessage::Read(talk_base::ByteBuffer* buf) {
  uint16 type;
  if (!buf->ReadUInt16(&type)) return false;
  // A set top bit can never be a STUN type, so such input is rejected early.
  if (type & 0x8000) return false;
  uint16 length;
  if (!buf->ReadUInt16(&length)) return false;

  uint32 cookie;
  if (!buf->ReadUInt32(&cookie)) return false;
  std::string id;
  if (!buf->ReadString(&id, kStunTransactionIdLength)) return false;
  // A field other than the magic cookie means the legacy header. Its 4 bytes are the start of the
  // id, and together with the 12 just read they make a 16-byte id.
  if (cookie != kStunMagicCookie) {
    // Legacy header: the four bytes belong to a 16-byte id.
    const char first[4] = {static_cast<char>(cookie >> 24),
                           static_cast<char>(cookie >> 16),
                           static_cast<char>(cookie >> 8),
                           static_cast<char>(cookie)};
    id.insert(0, first, sizeof(first));
  }
  transaction_id_ = id;
  type_ = type;
  length_ = length;

  // The header length must match the rest of the buffer exactly, so trailing bytes or a truncated
  // body both fail.
  if (length != buf->Length()) return false;

  // Attributes from an earlier Read or AddAttribute are freed so that they are not mixed with the
  // new ones.
  for (StunAttribute* attr : attrs_) delete attr;
  attrs_.clear();

  while (buf->Length() > 0) {
    uint16 attr_type, attr_length;
    if (!buf->ReadUInt16(&attr_type)) return false;
    if (!buf->ReadUInt16(&attr_length)) return false;
    StunAttribute* attr = StunAttribute::Create(attr_type, attr_length, this);
    if (!attr) {
      // Unknown, or a length the type does not allow: skip it.
      if (!buf->Consume(PaddedLength(attr_length))) return false;
      continue;
    }
    // Kept even when its value fails: the message owns what it read.
    attrs_.push_back(attr);
    if (!attr->Read(buf)) return false;
  }
  return true;
}

void StunMessage::Write(talk_base::ByteBuffer* buf) const {
  buf->WriteUInt16(type_);
  buf->WriteUInt16(length_);
  // The legacy form has no cookie; its 16-byte id fills those 4 bytes, so the header is 20 bytes
  // either way.
  if (!IsLegacy()) buf->WriteUInt32(kStunMagicCookie);
  buf->WriteString(transaction_id_);
  for (const StunAttribute* attr : attrs_) {
    buf->WriteUInt16(attr->type());
    // The unpadded length is written, while each attribute's Write appends its own padding.
    buf->WriteUInt16(attr->length());
    attr->Write(buf);
  }
}

// StunAttribute

void StunAttribute::ConsumePadding(talk_base::ByteBuffer* buf) const {
  size_t pad = PaddedLength(length_) - length_;
  // Padding is skipped only if present, so a last attribute sent without padding still parses.
  if (pad > 0 && buf->Length() >= pad) buf->Consume(pad);
}

void StunAttribute::WritePadding(talk_base::ByteBuffer* buf) const {
  static const char kZeros[4] = {0, 0, 0, 0};
  size_t pad = PaddedLength(length_) - length_;
  if (pad > 0) buf->WriteBytes(kZeros, pad);
}

// Length checks happen here, before any value bytes are read. A rejected known type is skipped by
// StunMessage::Read like an unknown one.
StunAttribute* StunAttribute::Create(uint16 type, uint16 length,
                                     StunMessage* owner) {
  switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS:
    case STUN_ATTR_DESTINATION_ADDRESS:
    case STUN_ATTR_SOURCE_ADDRESS2:
      if (length != kStunAddressLengthIPv4 && length != kStunAddressLengthIPv6) {
        LOG(LS_WARNING) << "Invalid length specified for address attribute";
        return nullptr;
      }
      return new StunAddressAttribute(type, length);
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
      if (length != kStunAddressLengthIPv4 && length != kStunAddressLengthIPv6) {
        LOG(LS_WARNING) << "Invalid length specified for XOR address attribute";
        return nullptr;
      }
      return new StunXorAddressAttribute(type, length, owner);
    case STUN_ATTR_USERNAME:
    case STUN_ATTR_MAGIC_COOKIE:
    case STUN_ATTR_DATA:
      return new StunByteStringAttribute(type, length);
    case STUN_ATTR_MESSAGE_INTEGRITY:
      if (length != kMessageIntegrityLength) return nullptr;
      return new StunByteStringAttribute(type, length);
    case STUN_ATTR_ERROR_CODE:
      // The 4-byte class and number word is required; any bytes beyond it are the reason.
      if (length < 4) return nullptr;
      return new StunErrorCodeAttribute(type, length);
    case STUN_ATTR_UNKNOWN_ATTRIBUTES:
      // Each entry is 2 bytes, so an odd length can't be split into entries.
      if (length % 2 != 0) return nullptr;
      return new StunUInt16ListAttribute(type, length);
    case STUN_ATTR_LIFETIME:
    case STUN_ATTR_BANDWIDTH:
    case STUN_ATTR_OPTIONS:
      if (length != 4) return nullptr;
      // The constructor fixes the length at 4, so the length check above is its only guard.
      return new StunUInt32Attribute(type);
    default:
      return nullptr;
  }
}

StunAddressAttribute* StunAttribute::CreateAddress(uint16 type) {
  switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS:
    case STUN_ATTR_DESTINATION_ADDRESS:
    case STUN_ATTR_SOURCE_ADDRESS2:
      // Builders start at the IPv4 length; SetAddress or SetIP corrects it to the family actually
      // set.
      return new StunAddressAttribute(type, kStunAddressLengthIPv4);
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
      // With no owner yet, GetXoredIP yields an empty IP until AddAttribute calls SetOwner.
      return new StunXorAddressAttribute(type, kStunAddressLengthIPv4, nullptr);
    default:
      ASSERT(false);
      return nullptr;
  }
}

StunUInt32Attribute* StunAttribute::CreateUInt32(uint16 type) {
  switch (type) {
    case STUN_ATTR_LIFETIME:
    case STUN_ATTR_BANDWIDTH:
    case STUN_ATTR_OPTIONS:
      return new StunUInt32Attribute(type);
    default:
      ASSERT(false);
      return nullptr;
  }
}

StunByteStringAttribute* StunAttribute::CreateByteString(uint16 type) {
  switch (type) {
    case STUN_ATTR_USERNAME:
    case STUN_ATTR_MESSAGE_INTEGRITY:
    case STUN_ATTR_MAGIC_COOKIE:
    case STUN_ATTR_DATA:
      // It starts empty; CopyBytes or SetBytes sets both the bytes and the length.
      return new StunByteStringAttribute(type, 0);
    default:
      ASSERT(false);
      return nullptr;
  }
}

StunErrorCodeAttribute* StunAttribute::CreateErrorCode() {
  // A length of 4 is the bare code word, and SetReason grows it.
  return new StunErrorCodeAttribute(STUN_ATTR_ERROR_CODE, 4);
}

StunUInt16ListAttribute* StunAttribute::CreateUnknownAttributes() {
  return new StunUInt16ListAttribute(STUN_ATTR_UNKNOWN_ATTRIBUTES, 0);
}

// StunAddressAttribute

StunAddressAttribute::StunAddressAttribute(uint16 type, uint16 length)
    : StunAttribute(type, length) {}

uint8 StunAddressAttribute::family() const {
  switch (address_.ipaddr().family()) {
    case AF_INET: return STUN_ADDRESS_IPV4;
    case AF_INET6: return STUN_ADDRESS_IPV6;
    default: return 0;
  }
}

void StunAddressAttribute::SetAddress(const talk_base::SocketAddress& addr) {
  address_ = addr;
  EnsureAddressLength();
}

void StunAddressAttribute::SetIP(const talk_base::IPAddress& ip) {
  address_.SetIP(ip);
  EnsureAddressLength();
}

void StunAddressAttribute::EnsureAddressLength() {
  switch (family()) {
    case STUN_ADDRESS_IPV4: SetLength(kStunAddressLengthIPv4); break;
    case STUN_ADDRESS_IPV6: SetLength(kStunAddressLengthIPv6); break;
    // An address of no family gets length 0, so Write's filler then writes no bytes.
    default: SetLength(0); break;
  }
}

// The reserved byte is read and ignored. The family byte decides how many address bytes must
// follow and which length the attribute must have.
bool StunAddressAttribute::Read(talk_base::ByteBuffer* buf) {
  uint8 reserved, stun_family;
  uint16 port;
  if (!buf->ReadUInt8(&reserved) || !buf->ReadUInt8(&stun_family) ||
      !buf->ReadUInt16(&port)) {
    return false;
  }
  if (stun_family == STUN_ADDRESS_IPV4) {
    if (length() != kStunAddressLengthIPv4) return false;
    in_addr v4;
    // The 4 address bytes are copied as they are, in network order, into in_addr.
    if (!buf->ReadBytes(reinterpret_cast<char*>(&v4), sizeof(v4))) return false;
    address_ = talk_base::SocketAddress(talk_base::IPAddress(v4), port);
  } else if (stun_family == STUN_ADDRESS_IPV6) {
    if (length() != kStunAddressLengthIPv6) return false;
    in6_addr v6;
    if (!buf->ReadBytes(reinterpret_cast<char*>(&v6), sizeof(v6))) return false;
    address_ = talk_base::SocketAddress(talk_base::IPAddress(v6), port);
  } else {
    return false;
  }
  return true;
}

namespace {

// The address bytes of an IP in network order; empty for no family.
std::string IPBytes(const talk_base::IPAddress& ip) {
  // The bytes come straight from in_addr and in6_addr, which hold network order, as the wire
  // needs.
  if (ip.family() == AF_INET) {
    in_addr v4 = ip.ipv4_address();
    return std::string(reinterpret_cast<const char*>(&v4), sizeof(v4));
  }
  if (ip.family() == AF_INET6) {
    in6_addr v6 = ip.ipv6_address();
    return std::string(reinterpret_cast<const char*>(&v6), sizeof(v6));
  }
  return std::string();
}

// A value that cannot be produced still fills its declared length, so the
// attributes after it stay framed.
void WriteFiller(talk_base::ByteBuffer* buf, size_t length) {
  static const char kZeros[20] = {0};
  // At most 20 bytes are written, the largest address value length.
  buf->WriteBytes(kZeros, length < sizeof(kZeros) ? length : sizeof(kZeros));
}

}  // namespace

void StunAddressAttribute::Write(talk_base::ByteBuffer* buf) const {
  uint8 stun_family = family();
  if (stun_family == 0) {
    LOG(LS_ERROR) << "Error writing address attribute: unknown family.";
    WriteFiller(buf, length());
    return;
  }
  buf->WriteUInt8(0);
  buf->WriteUInt8(stun_family);
  buf->WriteUInt16(address_.port());
  buf->WriteString(IPBytes(address_.ipaddr()));
}

// StunXorAddressAttribute

StunXorAddressAttribute::StunXorAddressAttribute(uint16 type, uint16 length,
                                                 StunMessage* owner)
    : StunAddressAttribute(type, length), owner_(owner) {}

// XORing is its own inverse, so Read and Write both use this method, on the wire value and on the
// plain value.
talk_base::IPAddress StunXorAddressAttribute::GetXoredIP() const {
  if (!owner_) return talk_base::IPAddress();
  const talk_base::IPAddress& ip = address_.ipaddr();
  if (ip.family() == AF_INET) {
    in_addr v4 = ip.ipv4_address();
    v4.s_addr ^= htonl(kStunMagicCookie);
    return talk_base::IPAddress(v4);
  }
  if (ip.family() == AF_INET6) {
    const std::string& id = owner_->transaction_id();
    // The IPv6 key is the cookie followed by a 12-byte id, 16 bytes in all. A legacy 16-byte id
    // can't form it, so the result is an empty IP.
    if (id.size() != kStunTransactionIdLength) return talk_base::IPAddress();
    in6_addr v6 = ip.ipv6_address();
    uint8 key[16];
    // The cookie in network order forms the first 4 key bytes, matching the way in_addr bytes are
    // laid out.
    uint32 cookie = htonl(kStunMagicCookie);
    memcpy(key, &cookie, 4);
    memcpy(key + 4, id.data(), kStunTransactionIdLength);
    for (int i = 0; i < 16; ++i) v6.s6_addr[i] ^= key[i];
    return talk_base::IPAddress(v6);
  }
  return talk_base::IPAddress();
}

bool StunXorAddressAttribute::Read(talk_base::ByteBuffer* buf) {
  if (!StunAddressAttribute::Read(buf)) return false;
  // The port is XORed with the cookie's upper 16 bits. The same XOR in Write restores the wire
  // value.
  uint16 port = address_.port() ^ kXorPortMask;
  // The base Read stored the XORed wire address, which is now replaced with the plain one.
  address_ = talk_base::SocketAddress(GetXoredIP(), port);
  return true;
}

void StunXorAddressAttribute::Write(talk_base::ByteBuffer* buf) const {
  uint8 stun_family = family();
  talk_base::IPAddress xored = GetXoredIP();
  // A failed XOR, such as IPv6 in a legacy message, writes filler of the declared length, so the
  // attribute's framing stays intact.
  if (stun_family == 0 || xored.family() == AF_UNSPEC) {
    LOG(LS_ERROR) << "Error writing xor-address attribute: unknown family.";
    WriteFiller(buf, length());
    return;
  }
  buf->WriteUInt8(0);
  buf->WriteUInt8(stun_family);
  buf->WriteUInt16(address_.port() ^ kXorPortMask);
  buf->WriteString(IPBytes(xored));
}

// StunUInt32Attribute

StunUInt32Attribute::StunUInt32Attribute(uint16 type)
    : StunAttribute(type, 4), bits_(0) {}

bool StunUInt32Attribute::GetBit(size_t index) const {
  if (!VERIFY(index < 32)) return false;
  return ((bits_ >> index) & 1) != 0;
}

void StunUInt32Attribute::SetBit(size_t index, bool value) {
  if (!VERIFY(index < 32)) return;
  // Clearing and then setting lets the same call turn a bit on or off. Bit 3 on 0 gives 8, and
  // clearing it gives 0 again.
  bits_ &= ~(1u << index);
  bits_ |= value ? (1u << index) : 0u;
}

bool StunUInt32Attribute::Read(talk_base::ByteBuffer* buf) {
  return length() == 4 && buf->ReadUInt32(&bits_);
}

void StunUInt32Attribute::Write(talk_base::ByteBuffer* buf) const {
  buf->WriteUInt32(bits_);
}

// StunByteStringAttribute

StunByteStringAttribute::StunByteStringAttribute(uint16 type, uint16 length)
    : StunAttribute(type, length), bytes_(nullptr) {}

StunByteStringAttribute::~StunByteStringAttribute() { delete[] bytes_; }

void StunByteStringAttribute::SetBytes(char* bytes, uint16 length) {
  delete[] bytes_;
  bytes_ = bytes;
  SetLength(length);
}

void StunByteStringAttribute::CopyBytes(const char* bytes) {
  // The string must be NUL-terminated; its strlen is cast to 16 bits.
  CopyBytes(bytes, static_cast<uint16>(strlen(bytes)));
}

void StunByteStringAttribute::CopyBytes(const void* bytes, uint16 length) {
  char* copy = nullptr;
  // A zero length leaves the bytes null, which matches the contract of bytes().
  if (length > 0) {
    copy = new char[length];
    memcpy(copy, bytes, length);
  }
  SetBytes(copy, length);
}

uint8 StunByteStringAttribute::GetByte(size_t index) const {
  if (!VERIFY(bytes_ != nullptr && index < length())) return 0;
  return static_cast<uint8>(bytes_[index]);
}

void StunByteStringAttribute::SetByte(size_t index, uint8 value) {
  if (!VERIFY(bytes_ != nullptr && index < length())) return;
  bytes_[index] = static_cast<char>(value);
}

bool StunByteStringAttribute::Read(talk_base::ByteBuffer* buf) {
  char* bytes = nullptr;
  if (length() > 0) {
    // The buffer size is checked before allocating, so a declared length larger than the input
    // fails with nothing leaked.
    if (buf->Length() < length()) return false;
    bytes = new char[length()];
    buf->ReadBytes(bytes, length());
  }
  // This frees any earlier array and keeps the new one, or null for an empty value.
  SetBytes(bytes, length());
  ConsumePadding(buf);
  return true;
}

void StunByteStringAttribute::Write(talk_base::ByteBuffer* buf) const {
  if (length() > 0 && bytes_) buf->WriteBytes(bytes_, length());
  WritePadding(buf);
}

// StunErrorCodeAttribute

StunErrorCodeAttribute::StunErrorCodeAttribute(uint16 type, uint16 length)
    : StunAttribute(type, length), class_(0), number_(0) {}

void StunErrorCodeAttribute::SetErrorCode(int code) {
  // The class takes bits 8..10 and the number the low byte. 400 (0x190) gives class 1 and number
  // 0x90, and error_code() rebuilds 400. Bits above bit 10 are dropped.
  class_ = static_cast<uint8>((code >> 8) & 0x7);
  number_ = static_cast<uint8>(code & 0xFF);
}

void StunErrorCodeAttribute::SetReason(const std::string& reason) {
  reason_ = reason;
  SetLength(static_cast<uint16>(4 + reason.size()));
}

bool StunErrorCodeAttribute::Read(talk_base::ByteBuffer* buf) {
  uint32 word;
  if (length() < 4 || !buf->ReadUInt32(&word)) return false;
  // Only a log line: parsing goes on with the masked class and number.
  if (word > 0x7FF) LOG(LS_ERROR) << "error-code bits not zero";
  class_ = static_cast<uint8>((word >> 8) & 0x7);
  number_ = static_cast<uint8>(word & 0xFF);
  reason_.clear();
  // The reason is every value byte after the 4-byte word, padding excluded.
  if (!buf->ReadString(&reason_, length() - 4)) return false;
  ConsumePadding(buf);
  return true;
}

void StunErrorCodeAttribute::Write(talk_base::ByteBuffer* buf) const {
  buf->WriteUInt32((static_cast<uint32>(class_) << 8) | number_);
  buf->WriteString(reason_);
  WritePadding(buf);
}

// StunUInt16ListAttribute

StunUInt16ListAttribute::StunUInt16ListAttribute(uint16 type, uint16 length)
    : StunAttribute(type, length) {}

void StunUInt16ListAttribute::AddType(uint16 value) {
  attr_types_.push_back(value);
  // The length follows the count: three types make 6 bytes, which Write pads to 8.
  SetLength(static_cast<uint16>(attr_types_.size() * 2));
}

bool StunUInt16ListAttribute::Read(talk_base::ByteBuffer* buf) {
  if (length() % 2 != 0) return false;
  attr_types_.clear();
  // There are length / 2 entries; for a length of 6, three values are read and then 2 padding
  // bytes skipped.
  for (size_t i = 0; i < length() / 2u; ++i) {
    uint16 value;
    if (!buf->ReadUInt16(&value)) return false;
    attr_types_.push_back(value);
  }
  ConsumePadding(buf);
  return true;
}

void StunUInt16ListAttribute::Write(talk_base::ByteBuffer* buf) const {
  for (uint16 value : attr_types_) buf->WriteUInt16(value);
  WritePadding(buf);
}

}  // namespace cricket
