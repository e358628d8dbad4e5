#include "rkcore/src/rkcore/jni/src/encode/BlowFish.h"

#include <cstring>
#include <utility>

namespace std {

sException::sException(std::string message) : m_strMessage(std::move(message)) {}

sException::~sException() = default;

const char* sException::what() const noexcept { return m_strMessage.c_str(); }

}  // namespace std

namespace {

const unsigned long kMaxKeyBytes = 56;

// The second built-in key: 15 characters and their terminating zero.
const unsigned char kMakeKey[16] = {'K', 'm', '3', '8', '#', ')', '^', '~',
                                    'w', 'q', 'e', '2', '?', '5', '9', '\0'};

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

void BytesToBlock(const unsigned char* p, SBlock& b) {
  b.m_uil = (static_cast<unsigned int>(p[0]) << 24) |
            (static_cast<unsigned int>(p[1]) << 16) |
            (static_cast<unsigned int>(p[2]) << 8) | p[3];
  b.m_uir = (static_cast<unsigned int>(p[4]) << 24) |
            (static_cast<unsigned int>(p[5]) << 16) |
            (static_cast<unsigned int>(p[6]) << 8) | p[7];
}

void BlockToBytes(const SBlock& b, unsigned char* p) {
  p[0] = bByte(b.m_uil >> 24);
  p[1] = bByte(b.m_uil >> 16);
  p[2] = bByte(b.m_uil >> 8);
  p[3] = bByte(b.m_uil);
  p[4] = bByte(b.m_uir >> 24);
  p[5] = bByte(b.m_uir >> 16);
  p[6] = bByte(b.m_uir >> 8);
  p[7] = bByte(b.m_uir);
}

CBlowFish::CBlowFish(const unsigned char* key, unsigned long keyLength,
                     const SBlock& chain)
    : m_oChain0(chain), m_oChain(chain) {
  if (keyLength == 0)
    throw std::sException("Incorrect key length");
  if (keyLength > kMaxKeyBytes)
    keyLength = kMaxKeyBytes;
  unsigned char aucKey[kMaxKeyBytes];
  std::memcpy(aucKey, key, keyLength);
  std::memcpy(m_auiP, scm_auiInitP, sizeof(m_auiP));
  std::memcpy(m_auiS, scm_auiInitS, sizeof(m_auiS));

  // The key runs round cyclically, also in the middle of a word.
  unsigned long j = 0;
  for (int i = 0; i < 18; ++i) {
    unsigned int word = 0;
    for (int k = 0; k < 4; ++k) {
      word = (word << 8) | aucKey[j];
      if (++j == keyLength)
        j = 0;
    }
    m_auiP[i] ^= word;
  }

  SBlock block(0, 0);
  for (int i = 0; i < 18; i += 2) {
    Encrypt(block);
    m_auiP[i] = block.m_uil;
    m_auiP[i + 1] = block.m_uir;
  }
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 256; i += 2) {
      Encrypt(block);
      m_auiS[s][i] = block.m_uil;
      m_auiS[s][i + 1] = block.m_uir;
    }
  }
}

unsigned int CBlowFish::F(unsigned int x) const {
  return ((m_auiS[0][bByte(x >> 24)] + m_auiS[1][bByte(x >> 16)]) ^
          m_auiS[2][bByte(x >> 8)]) +
         m_auiS[3][bByte(x)];
}

void CBlowFish::Encrypt(SBlock& block) {
  unsigned int l = block.m_uil;
  unsigned int r = block.m_uir;
  for (int i = 0; i < 16; ++i) {
    l ^= m_auiP[i];
    r ^= F(l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= m_auiP[16];
  l ^= m_auiP[17];
  block.m_uil = l;
  block.m_uir = r;
}

void CBlowFish::Decrypt(SBlock& block) {
  unsigned int l = block.m_uil;
  unsigned int r = block.m_uir;
  for (int i = 17; i > 1; --i) {
    l ^= m_auiP[i];
    r ^= F(l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= m_auiP[1];
  l ^= m_auiP[0];
  block.m_uil = l;
  block.m_uir = r;
}

void CBlowFish::CheckLength(unsigned long n) {
  if (n == 0 || n % 8 != 0)
    throw std::sException("Incorrect buffer length");
}

void CBlowFish::Encrypt(unsigned char* buf, unsigned long n, int mode) {
  Encrypt(buf, buf, n, mode);
}

void CBlowFish::Decrypt(unsigned char* buf, unsigned long n, int mode) {
  Decrypt(buf, buf, n, mode);
}

void CBlowFish::Encrypt(const unsigned char* in, unsigned char* out,
                        unsigned long n, int mode) {
  CheckLength(n);
  SBlock chain = m_oChain;
  SBlock block;
  for (unsigned long i = 0; i < n; i += 8) {
    BytesToBlock(in + i, block);
    if (mode == CBC) {
      block ^= chain;
      Encrypt(block);
      chain = block;
    } else if (mode == CFB) {
      Encrypt(chain);
      block ^= chain;
      chain = block;
    } else {
      Encrypt(block);
    }
    BlockToBytes(block, out + i);
  }
}

void CBlowFish::Decrypt(const unsigned char* in, unsigned char* out,
                        unsigned long n, int mode) {
  CheckLength(n);
  SBlock chain = m_oChain;
  SBlock block;
  for (unsigned long i = 0; i < n; i += 8) {
    BytesToBlock(in + i, block);
    if (mode == CBC) {
      SBlock cipher = block;
      Decrypt(block);
      block ^= chain;
      chain = cipher;
    } else if (mode == CFB) {
      SBlock cipher = block;
      Encrypt(chain);
      block ^= chain;
      chain = cipher;
    } else {
      Decrypt(block);
    }
    BlockToBytes(block, out + i);
  }
}

void CBlowFish::Char2Hex(unsigned char ch, char* out) {
  out[0] = kHexDigits[ch >> 4];
  out[1] = kHexDigits[ch & 0x0f];
  out[2] = '\0';
}

void CBlowFish::Hex2Char(const char* in, unsigned char& ch) {
  ch = 0;
  for (int i = 0; i < 2; ++i) {
    char c = in[i];
    if (c >= '0' && c <= '9')
      ch = static_cast<unsigned char>(ch * 16 + (c - '0'));
    else if (c >= 'A' && c <= 'F')
      ch = static_cast<unsigned char>(ch * 16 + (c - 'A' + 10));
    else
      return;
  }
}

void CBlowFish::CharStr2HexStr(const unsigned char* in, char* out,
                               unsigned long n) {
  for (unsigned long i = 0; i < n; ++i)
    Char2Hex(in[i], out + 2 * i);
  out[2 * n] = '\0';
}

void CBlowFish::HexStr2CharStr(const char* in, unsigned char* out,
                               unsigned long n) {
  for (unsigned long i = 0; i < n; ++i)
    Hex2Char(in + 2 * i, out[i]);
}

void CBlowFish::MakeEncrypt(const unsigned char* in, unsigned char* out,
                            unsigned long n, int /*unused*/) {
  CBlowFish cipher(kMakeKey, sizeof(kMakeKey), SBlock(0, 0));
  cipher.Encrypt(in, out, n, ECB);
}

void CBlowFish::MakeDecrypt(const unsigned char* in, unsigned char* out,
                            unsigned long n, int /*unused*/) {
  CBlowFish cipher(kMakeKey, sizeof(kMakeKey), SBlock(0, 0));
  cipher.Decrypt(in, out, n, ECB);
}
