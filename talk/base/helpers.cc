/*
 * Supplies random bytes, ids, doubles and strings from one process-wide RandomGenerator held
 * behind a mutex. Every public draw goes through the local Generate, which locks the holder and
 * forwards to whichever generator it owns at that moment. By default that is an OsRandomGenerator
 * reading getrandom; SetRandomTestMode(true) swaps in a TestRandomGenerator that restarts from a
 * fixed state. The two linear congruential generators share LcgNext and LcgGenerate, and each
 * keeps its own 32-bit state. InitRandom reseeds through the owned generator's Init under the same
 * lock.
 */
#include "talk/base/helpers.h"

#include <errno.h>
#include <sys/random.h>

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "talk/base/logging.h"
#include "talk/base/timeutils.h"

namespace talk_base {

const char BASE64[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
    'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
    'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
    'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

namespace {

// One step of the generator: the next state (modulo 2^32, read back as
// signed) and its bits 16-30.
int LcgNext(int32* state) {
  *state = static_cast<int32>(static_cast<uint32>(*state) * 214013u + 2531011u);
  // Worked from state 1: 1*214013 + 2531011 = 2745024, and shifting right by 16 gives 41, the
  // first value GetRandom returns. The mask clears any sign bits from the shift, so results stay
  // in 0..32767.
  return (*state >> 16) & 0x7fff;
}

// Each byte is the low 8 bits of one step.
bool LcgGenerate(int32* state, void* buf, size_t len) {
  uint8* bytes = static_cast<uint8*>(buf);
  // From state 1 the first step gives 41, which is 0x29, so the first byte is 0x29.
  for (size_t i = 0; i < len; ++i)
    bytes[i] = static_cast<uint8>(LcgNext(state));
  return true;
}

}  // namespace

bool SecureRandomGenerator::Init(const void* seed, size_t len) {
  const int8* bytes = static_cast<const int8*>(seed);
  uint32 hash = 0;
  for (size_t i = 0; i < len; ++i)
    hash = hash * 5 + static_cast<uint32>(static_cast<int32>(bytes[i]));
  // Mixing in Time() means the same seed gives different states when called at different times.
  state_ = static_cast<int32>(hash ^ Time());
  return true;
}

int SecureRandomGenerator::GetRandom() {
  return LcgNext(&state_);
}

bool SecureRandomGenerator::Generate(void* buf, size_t len) {
  return LcgGenerate(&state_, buf, len);
}

int TestRandomGenerator::GetRandom() {
  return LcgNext(&state_);
}

bool TestRandomGenerator::Generate(void* buf, size_t len) {
  return LcgGenerate(&state_, buf, len);
}

bool OsRandomGenerator::Generate(void* buf, size_t len) {
  uint8* bytes = static_cast<uint8*>(buf);
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop resumes at got until all len are
  // filled. An interrupted call is retried; any other error returns false with buf only partly
  // filled.
  while (got < len) {
    // Flags 0: blocks only until the kernel's pool is first initialised,
    // which happens at boot.
    ssize_t n = getrandom(bytes + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

namespace {

struct GlobalRng {
  std::mutex lock;
  // The OS generator stays in place until SetRandomTestMode(true) replaces it.
  std::unique_ptr<RandomGenerator> rng{new OsRandomGenerator()};
};

// Created on first use, thread-safely; never destroyed, so draws from static
// destructors stay valid.
GlobalRng& Rng() {
  static GlobalRng* g = new GlobalRng;
  return *g;
}

bool Generate(void* buf, size_t len) {
  GlobalRng& g = Rng();
  // The lock is held for the whole draw, so two threads cannot step a shared state to the same
  // value, and SetRandomTestMode cannot replace the generator mid-draw.
  std::lock_guard<std::mutex> hold(g.lock);
  return g.rng->Generate(buf, len);
}

}  // namespace

void SetRandomTestMode(bool test) {
  GlobalRng& g = Rng();
  std::lock_guard<std::mutex> hold(g.lock);
  // Each call builds a new generator, so calling with true twice restarts the test sequence from
  // state 7.
  if (test)
    g.rng.reset(new TestRandomGenerator());
  else
    g.rng.reset(new OsRandomGenerator());
}

bool InitRandom(int seed) {
  return InitRandom(reinterpret_cast<const char*>(&seed), sizeof(seed));
}

bool InitRandom(const char* seed, size_t len) {
  bool ok;
  {
    GlobalRng& g = Rng();
    std::lock_guard<std::mutex> hold(g.lock);
    ok = g.rng->Init(seed, len);
  }
  // The lock is already released here, so the log line is written outside it.
  if (!ok) {
    LOG(LS_ERROR) << "Failed to init random generator!";
    return false;
  }
  return true;
}

std::string CreateRandomString(size_t len) {
  std::string str;
  CreateRandomString(len, &str);
  return str;
}

bool CreateRandomString(size_t len, const char* table, int table_size,
                        std::string* str) {
  str->clear();
  if (len == 0)
    return true;
  std::vector<uint8> bytes(len);
  // All bytes are drawn in one locked call before any is mapped.
  if (!Generate(bytes.data(), len)) {
    LOG(LS_ERROR) << "Failed to generate random string!";
    return false;
  }
  str->reserve(len);
  for (size_t i = 0; i < len; ++i)
    str->push_back(table[bytes[i] % table_size]);
  return true;
}

bool CreateRandomString(size_t len, std::string* str) {
  return CreateRandomString(len, BASE64, 64, str);
}

bool CreateRandomString(size_t len, const std::string& table,
                        std::string* str) {
  return CreateRandomString(len, table.c_str(),
                            static_cast<int>(table.size()), str);
}

uint32 CreateRandomId() {
  uint32 id = 0;
  // On failure id keeps its initial 0, and that is what is returned.
  if (!Generate(&id, sizeof(id)))
    LOG(LS_ERROR) << "Failed to generate random id!";
  return id;
}

uint32 CreateRandomNonZeroId() {
  uint32 id;
  do {
    id = CreateRandomId();
  } while (id == 0);
  return id;
}

double CreateRandomDouble() {
  // Adding epsilon (about 2.2e-16) to 4294967295.0 leaves it unchanged, so the largest id maps to
  // exactly 1.0 and id 0 maps to 0.0.
  return CreateRandomId() /
         (std::numeric_limits<uint32>::max() +
          std::numeric_limits<double>::epsilon());
}

}  // namespace talk_base
