#pragma once

// The session records: RemoteManagerData, one per remote-desktop session
// (main thread only), and ConnectionManagerData, the one process-wide record
// that hands a file-manager opening from the library's login thread to the
// file-manager window (written there before the routine that reads it on the
// main thread is queued).

#include <stdint.h>

#include <string>

class RemoteManagerData {
 public:
  // A new 7-digit nonce for this session's presence probe, kept in
  // randNumber. The digits come from a generator seeded once per process, so
  // sessions opened in the same second get different nonces.
  std::string createRandNumber();

  std::string controledNumber;
  std::string password;
  uint32_t rkvClientID = 0;
  std::string wholeId;
  std::string randNumber;
  std::string partnerName;
};

class ConnectionManagerData {
 public:
  static ConnectionManagerData* shareManager();

  std::string fileToken;
  std::string fileuid;
  uint32_t filesid = 0;
  int32_t innerSrvPort = 0;
  uint32_t rkvclientID = 0;

 private:
  ConnectionManagerData() = default;
};

// Seven decimal digits from the process's one nonce generator; any thread.
std::string CreateSevenDigitNonce();
