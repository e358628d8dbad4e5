#pragma once

#include <string>
#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/constructormagic.h"
#include "talk/base/ipaddress.h"
#include "talk/base/socketaddress.h"

namespace cricket {

// STUN message types (a plain 16-bit number with bit 15 clear on the wire).
enum StunMessageType {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_RESPONSE = 0x0101,
  STUN_BINDING_ERROR_RESPONSE = 0x0111,
  STUN_SHARED_SECRET_REQUEST = 0x0002,
  STUN_SHARED_SECRET_RESPONSE = 0x0102,
  STUN_SHARED_SECRET_ERROR_RESPONSE = 0x0112,
  STUN_ALLOCATE_REQUEST = 0x0003,
  STUN_ALLOCATE_RESPONSE = 0x0103,
  STUN_ALLOCATE_ERROR_RESPONSE = 0x0113,
  STUN_SEND_REQUEST = 0x0004,
  STUN_SEND_RESPONSE = 0x0104,
  STUN_SEND_ERROR_RESPONSE = 0x0114,
  STUN_DATA_INDICATION = 0x0115,
};

// Attribute types the codec knows; any other type is skipped on read.
enum StunAttributeType {
  STUN_ATTR_MAPPED_ADDRESS = 0x0001,
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_ERROR_CODE = 0x0009,
  STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  STUN_ATTR_LIFETIME = 0x000D,
  STUN_ATTR_MAGIC_COOKIE = 0x000F,
  STUN_ATTR_BANDWIDTH = 0x0010,
  STUN_ATTR_DESTINATION_ADDRESS = 0x0011,
  STUN_ATTR_SOURCE_ADDRESS2 = 0x0012,
  STUN_ATTR_DATA = 0x0013,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_OPTIONS = 0x8001,
};

// Error codes exchanged by the system, passed as plain integers.
enum StunErrorCode {
  STUN_ERROR_BAD_REQUEST = 400,
  STUN_ERROR_UNAUTHORIZED = 401,
  STUN_ERROR_UNKNOWN_ATTRIBUTE = 420,
  STUN_ERROR_STALE_CREDENTIALS = 430,
  STUN_ERROR_SERVER_ERROR = 500,
};

extern const char STUN_ERROR_REASON_BAD_REQUEST[];        // "BAD REQUEST"
extern const char STUN_ERROR_REASON_STALE_CREDENTIALS[];  // "STALE CREDENTIALS"
extern const char STUN_ERROR_REASON_SERVER_ERROR[];       // "SERVER ERROR"

// The id of a newly constructed message: 16 characters, so legacy.
extern const char EMPTY_TRANSACTION_ID[];

const uint32 kStunMagicCookie = 0x2112A442;
const size_t kStunTransactionIdLength = 12;
const size_t kStunLegacyTransactionIdLength = 16;
const size_t kStunHeaderSize = 20;

// The success and error response types of a request type: 2, 3 and 4 map to
// 0x0102..0x0104 (0x0112..0x0114), everything else to 0x0101 (0x0111).
int GetStunResponseType(int request_type);
int GetStunErrorResponseType(int request_type);

class StunMessage;
class StunAddressAttribute;
class StunXorAddressAttribute;
class StunUInt32Attribute;
class StunByteStringAttribute;
class StunErrorCodeAttribute;
class StunUInt16ListAttribute;

// One type-length-value attribute. The length is the value's own length,
// without padding. Plain values; one thread at a time.
class StunAttribute {
 public:
  virtual ~StunAttribute() {}

  uint16 type() const { return type_; }
  uint16 length() const { return length_; }
  void SetLength(uint16 length) { length_ = length; }

  // The message the attribute was added to (only the XOR address uses it).
  virtual void SetOwner(StunMessage* /*owner*/) {}
  // Reads length() value bytes (and the padding when present).
  virtual bool Read(talk_base::ByteBuffer* buf) = 0;
  // Writes the value and its zero padding.
  virtual void Write(talk_base::ByteBuffer* buf) const = 0;

  // The attribute class of `type` for a value of `length` bytes, or null
  // when the type is unknown or the length not acceptable for it. The
  // caller owns the result.
  static StunAttribute* Create(uint16 type, uint16 length, StunMessage* owner);
  // Factories for building messages; a type outside each list asserts and
  // gives null.
  static StunAddressAttribute* CreateAddress(uint16 type);
  static StunUInt32Attribute* CreateUInt32(uint16 type);
  static StunByteStringAttribute* CreateByteString(uint16 type);
  static StunErrorCodeAttribute* CreateErrorCode();
  static StunUInt16ListAttribute* CreateUnknownAttributes();

 protected:
  StunAttribute(uint16 type, uint16 length) : type_(type), length_(length) {}

  // Skips the padding after the value when the buffer holds it.
  void ConsumePadding(talk_base::ByteBuffer* buf) const;
  void WritePadding(talk_base::ByteBuffer* buf) const;

 private:
  uint16 type_;
  uint16 length_;

  DISALLOW_COPY_AND_ASSIGN(StunAttribute);
};

// An IP address and port: 8 value bytes for IPv4, 20 for IPv6.
class StunAddressAttribute : public StunAttribute {
 public:
  StunAddressAttribute(uint16 type, uint16 length);

  // 1 for IPv4, 2 for IPv6, 0 for an address of no family.
  uint8 family() const;
  const talk_base::SocketAddress& GetAddress() const { return address_; }
  const talk_base::IPAddress& ipaddr() const { return address_.ipaddr(); }
  uint16 port() const { return address_.port(); }

  // The setters of the address fix the length to the address family.
  void SetAddress(const talk_base::SocketAddress& addr);
  void SetIP(const talk_base::IPAddress& ip);
  void SetPort(uint16 port) { address_.SetPort(port); }

  bool Read(talk_base::ByteBuffer* buf) override;
  void Write(talk_base::ByteBuffer* buf) const override;

 protected:
  void EnsureAddressLength();

  talk_base::SocketAddress address_;
};

// An address XORed with the magic cookie (and, for IPv6, the transaction id
// of its message) on the wire. The attribute holds the plain address.
class StunXorAddressAttribute : public StunAddressAttribute {
 public:
  // `owner` may be null until the attribute is added to a message.
  StunXorAddressAttribute(uint16 type, uint16 length, StunMessage* owner);

  // The held IP XORed as on the wire; an empty IP when there is no owner,
  // the IP has no family, or an IPv6 address sits in a legacy message.
  talk_base::IPAddress GetXoredIP() const;

  void SetOwner(StunMessage* owner) override { owner_ = owner; }
  bool Read(talk_base::ByteBuffer* buf) override;
  void Write(talk_base::ByteBuffer* buf) const override;

 private:
  StunMessage* owner_;  // not owned
};

// One unsigned 32-bit value.
class StunUInt32Attribute : public StunAttribute {
 public:
  explicit StunUInt32Attribute(uint16 type);

  uint32 value() const { return bits_; }
  void SetValue(uint32 bits) { bits_ = bits; }
  // Bits 0..31; others assert.
  bool GetBit(size_t index) const;
  void SetBit(size_t index, bool value);

  bool Read(talk_base::ByteBuffer* buf) override;
  void Write(talk_base::ByteBuffer* buf) const override;

 private:
  uint32 bits_;
};

// Raw bytes (username, data, integrity, relay cookie).
class StunByteStringAttribute : public StunAttribute {
 public:
  StunByteStringAttribute(uint16 type, uint16 length);
  ~StunByteStringAttribute() override;

  // Exactly length() bytes, or null when empty.
  const char* bytes() const { return bytes_; }
  std::string GetString() const { return std::string(bytes_, length()); }

  // Takes ownership of `bytes` (allocated with new[]), freeing the old array.
  void SetBytes(char* bytes, uint16 length);
  void CopyBytes(const char* bytes);
  void CopyBytes(const void* bytes, uint16 length);

  // 0 <= index < length(); others assert.
  uint8 GetByte(size_t index) const;
  void SetByte(size_t index, uint8 value);

  bool Read(talk_base::ByteBuffer* buf) override;
  void Write(talk_base::ByteBuffer* buf) const override;

 private:
  char* bytes_;
};

// A code (class in bits 8..10, number in the low byte of one 32-bit word)
// and a reason phrase. Codes are passed as plain integers, so 400 travels
// as the word 0x190: peers rely on that form.
class StunErrorCodeAttribute : public StunAttribute {
 public:
  StunErrorCodeAttribute(uint16 type, uint16 length);

  uint8 error_class() const { return class_; }
  uint8 number() const { return number_; }
  // (class << 8) | number.
  int error_code() const { return (class_ << 8) | number_; }
  const std::string& reason() const { return reason_; }

  void SetErrorCode(int code);
  // Also sets the length to 4 plus the reason's length.
  void SetReason(const std::string& reason);

  bool Read(talk_base::ByteBuffer* buf) override;
  void Write(talk_base::ByteBuffer* buf) const override;

 private:
  uint8 class_;
  uint8 number_;
  std::string reason_;
};

// A list of 16-bit values (attribute types).
class StunUInt16ListAttribute : public StunAttribute {
 public:
  StunUInt16ListAttribute(uint16 type, uint16 length);

  size_t Size() const { return attr_types_.size(); }
  uint16 GetType(int index) const { return attr_types_[index]; }
  void SetType(int index, uint16 value) { attr_types_[index] = value; }
  // Appends and sets the length to twice the count.
  void AddType(uint16 value);

  bool Read(talk_base::ByteBuffer* buf) override;
  void Write(talk_base::ByteBuffer* buf) const override;

 private:
  std::vector<uint16> attr_types_;
};

// A STUN message: a 20-byte header and its attributes. Both the RFC 5389
// form (magic cookie, 12-byte transaction id) and the legacy form (16-byte
// id in place of the cookie) are read and written. No integrity or
// fingerprint is computed or checked. Owns its attributes. One thread at a
// time.
class StunMessage {
 public:
  // Type 0, length 0, EMPTY_TRANSACTION_ID, no attributes.
  StunMessage();
  ~StunMessage();

  int type() const { return type_; }
  // The header's length field: the bytes of all attributes with padding.
  size_t length() const { return length_; }
  const std::string& transaction_id() const { return transaction_id_; }

  // Does not touch the length.
  void SetType(int type) { type_ = static_cast<uint16>(type); }
  // False, and nothing changed, unless the id has 12 or 16 bytes.
  bool SetTransactionID(const std::string& id);
  static bool IsValidTransactionId(const std::string& id);
  // The id has 16 bytes.
  bool IsLegacy() const;

  // Takes ownership; the attribute's value must be complete, as its padded
  // length is added to the message length now.
  void AddAttribute(StunAttribute* attr);

  // The first attribute of the type, or null.
  const StunAttribute* GetAttribute(int type) const;
  // MAPPED_ADDRESS falls back to XOR_MAPPED_ADDRESS (holding the plain
  // address); DESTINATION_ADDRESS, SOURCE_ADDRESS2 and XOR_MAPPED_ADDRESS
  // give their own. Other types assert and give null.
  const StunAddressAttribute* GetAddress(int type) const;
  // LIFETIME, BANDWIDTH, OPTIONS.
  const StunUInt32Attribute* GetUInt32(int type) const;
  // USERNAME, MESSAGE_INTEGRITY, MAGIC_COOKIE, DATA.
  const StunByteStringAttribute* GetByteString(int type) const;
  const StunErrorCodeAttribute* GetErrorCode() const;
  const StunUInt16ListAttribute* GetUnknownAttributes() const;

  // Reads one whole message from a buffer that holds exactly that message;
  // false on any malformation (the message must then be discarded). Use on
  // a newly constructed message.
  bool Read(talk_base::ByteBuffer* buf);
  // Appends the message.
  void Write(talk_base::ByteBuffer* buf) const;

 private:
  uint16 type_;
  uint16 length_;
  std::string transaction_id_;
  std::vector<StunAttribute*> attrs_;

  DISALLOW_COPY_AND_ASSIGN(StunMessage);
};

}  // namespace cricket
