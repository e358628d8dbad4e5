/*
 * Produces seven-digit nonces from one process-wide generator, keeps one nonce per remote session,
 * and holds the single connection record, which is never freed.
 */
#include "app/sessionrecords.h"

#include <time.h>

#include <mutex>
#include <random>

std::string CreateSevenDigitNonce() {
  static std::mutex lock;
  static std::mt19937 generator(std::random_device{}() ^ static_cast<unsigned>(time(nullptr)));
  // Held across all seven draws, so the digits of one nonce come in sequence from the generator.
  std::lock_guard<std::mutex> hold(lock);
  std::string nonce;
  for (int i = 0; i < 7; ++i)
    nonce += static_cast<char>('0' + generator() % 10);
  return nonce;
}

std::string RemoteManagerData::createRandNumber() {
  randNumber = CreateSevenDigitNonce();
  return randNumber;
}

ConnectionManagerData* ConnectionManagerData::shareManager() {
  static ConnectionManagerData* record = new ConnectionManagerData();  // lives to exit
  return record;
}
