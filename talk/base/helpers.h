#pragma once

#include <string>

#include "talk/base/basictypes.h"

namespace talk_base {

// A source of random bytes.
class RandomGenerator {
 public:
  virtual ~RandomGenerator() {}
  virtual bool Init(const void* seed, size_t len) = 0;
  virtual bool Generate(void* buf, size_t len) = 0;
};

// A linear congruential generator: state = state * 214013 + 2531011, each
// byte taken from bits 16-23 of the new state. Starts from state 1 unless a
// state is given.
class SecureRandomGenerator : public RandomGenerator {
 public:
  SecureRandomGenerator() : state_(1) {}
  explicit SecureRandomGenerator(int32 state) : state_(state) {}
  // state = (seed bytes hashed h = h * 5 + byte) XOR Time().
  bool Init(const void* seed, size_t len) override;
  bool Generate(void* buf, size_t len) override;
  int GetRandom();

 private:
  int32 state_;
};

// The same generator from state 7; Init changes nothing. For tests.
class TestRandomGenerator : public RandomGenerator {
 public:
  TestRandomGenerator() : state_(7) {}
  bool Init(const void* /*seed*/, size_t /*len*/) override { return true; }
  bool Generate(void* buf, size_t len) override;
  int GetRandom();

 private:
  int32 state_;
};

// Bytes straight from the kernel's random source (getrandom). Peers see ICE
// fragments, passwords, session and transaction ids and must not be able to
// work out the next one from them, which a generator with a small visible
// state allows. Init changes nothing: the kernel needs no seed.
class OsRandomGenerator : public RandomGenerator {
 public:
  bool Init(const void* /*seed*/, size_t /*len*/) override { return true; }
  // False only when the kernel cannot give bytes (then buf is unusable).
  bool Generate(void* buf, size_t len) override;
};

// The alphabet of random strings: RFC 4648 Base64 without padding.
extern const char BASE64[64];

// The process-wide generator is created on first use and draws from the
// operating system (OsRandomGenerator), so no value follows from another;
// draws from any thread are serialised.

// Reseeds the global generator (Init). False (and an error line) on failure.
bool InitRandom(int seed);
bool InitRandom(const char* seed, size_t len);

// true: the global generator becomes a fresh TestRandomGenerator, so every
// run draws the same sequence (tests only); false: the OS generator again.
void SetRandomTestMode(bool test);

// length characters of BASE64 (empty when generation fails).
std::string CreateRandomString(size_t length);
bool CreateRandomString(size_t length, std::string* str);
// Characters of table (table_size of them), chosen by byte % table_size.
bool CreateRandomString(size_t length, const char* table, int table_size,
                        std::string* str);
bool CreateRandomString(size_t length, const std::string& table,
                        std::string* str);

uint32 CreateRandomId();
uint32 CreateRandomNonZeroId();
// In [0, 1].
double CreateRandomDouble();

}  // namespace talk_base
