#pragma once

// The Blowfish block cipher (16 rounds, 64-bit blocks, keys of 1 to 56 bytes)
// with ECB, CBC and CFB operation over byte buffers, and the hexadecimal
// helpers of the product's string encoding.
//
// Bad lengths are refused by throwing std::sException before any byte is
// touched: a key of 0 bytes ("Incorrect key length") and a buffer whose length
// is 0 or not a multiple of 8 ("Incorrect buffer length"). Code that must not
// throw (the exported interface) checks lengths first or catches.
//
// A CBlowFish is cheap to share within one thread but keeps no lock; the
// encoding layer builds one on the stack per call.

#include <exception>
#include <string>

namespace std {

// The product's one exception class, thrown only by the cipher.
class sException : public std::exception {
 public:
  explicit sException(std::string message);
  ~sException() override;
  const char* what() const noexcept override;

 private:
  std::string m_strMessage;
};

}  // namespace std

// One 64-bit cipher block: the left word holds bytes 0 to 3 of an 8-byte
// group (byte 0 most significant), the right word bytes 4 to 7.
struct SBlock {
  SBlock(unsigned int l = 0, unsigned int r = 0) : m_uil(l), m_uir(r) {}
  SBlock(const SBlock& roBlock) = default;
  SBlock& operator=(const SBlock& roBlock) = default;
  SBlock& operator^=(const SBlock& b) {
    m_uil ^= b.m_uil;
    m_uir ^= b.m_uir;
    return *this;
  }
  unsigned int m_uil;
  unsigned int m_uir;
};

// The low 8 bits of a word.
inline unsigned char bByte(unsigned int ui) {
  return static_cast<unsigned char>(ui & 0xff);
}

// Bytes 0..7 of p into a block and back, in the order SBlock describes.
void BytesToBlock(const unsigned char* p, SBlock& b);
void BlockToBytes(const SBlock& b, unsigned char* p);

class CBlowFish {
 public:
  // Values of the mode argument; any value other than CBC and CFB is ECB.
  enum { ECB = 0, CBC = 1, CFB = 2 };

  // key: keyLength bytes, of which only the first 56 count. Throws
  // std::sException "Incorrect key length" when keyLength is 0. chain is the
  // starting block of CBC and CFB; every buffer call starts from it again.
  CBlowFish(const unsigned char* key, unsigned long keyLength,
            const SBlock& chain = SBlock(0, 0));

  // One block in place.
  void Encrypt(SBlock& block);
  void Decrypt(SBlock& block);

  // n bytes of buf in place; n must be a non-zero multiple of 8.
  void Encrypt(unsigned char* buf, unsigned long n, int mode = ECB);
  void Decrypt(unsigned char* buf, unsigned long n, int mode = ECB);

  // n bytes from in into out (in == out is allowed); n as above.
  void Encrypt(const unsigned char* in, unsigned char* out, unsigned long n,
               int mode = ECB);
  void Decrypt(const unsigned char* in, unsigned char* out, unsigned long n,
               int mode = ECB);

  // The byte as two upper-case hexadecimal digits and a terminating zero;
  // out must hold 3 characters.
  static void Char2Hex(unsigned char ch, char* out);
  // Reads at most two characters of in ('0'-'9', 'A'-'F'; any other character,
  // a terminating zero included, ends the reading) into ch, which starts at 0.
  static void Hex2Char(const char* in, unsigned char& ch);
  // out receives the 2n digits of n bytes and a terminating zero (2n + 1
  // characters).
  static void CharStr2HexStr(const unsigned char* in, char* out,
                             unsigned long n);
  // n bytes from the 2n characters of in, pair by pair through Hex2Char.
  static void HexStr2CharStr(const char* in, unsigned char* out,
                             unsigned long n);

  // ECB under the second built-in key with a zero chain; the last argument is
  // not used.
  static void MakeEncrypt(const unsigned char* in, unsigned char* out,
                          unsigned long n, int unused = 0);
  static void MakeDecrypt(const unsigned char* in, unsigned char* out,
                          unsigned long n, int unused = 0);

 private:
  unsigned int F(unsigned int x) const;
  static void CheckLength(unsigned long n);

  SBlock m_oChain0;
  SBlock m_oChain;
  unsigned int m_auiP[18];
  unsigned int m_auiS[4][256];

  static const unsigned int scm_auiInitP[18];
  static const unsigned int scm_auiInitS[4][256];
};
