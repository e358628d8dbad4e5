#pragma once

// One account registration with the service's registration web service: a
// JSON request, encoded with the product encoding, sent as the query of one
// HTTP GET; the reply (plain or encoded JSON) carries a return code, a
// message, the computer number and its password.
//
// Register blocks the calling thread for the whole round trip, bounded by the
// connect and total time-outs. Any thread; one object per registration.

#include <string>

#include "rkcore/src/rkcore/export/rkregister.h"

class HttpRegister {
 public:
  // Results of Register and DoneRegister.
  enum {
    E_REG_OK = 0,
    E_REG_FAILED = -1,               // missing server or name, or no reply
    E_MREG_ERROR_ECRYPT_FAILED = -151,
    E_MREG_ERROR_NOT_JSON = -152,
    E_MREG_ERROR_DATA_INVALID = 152,  // not an object, or no string RetCode
    E_MREG_ERROR_USR_DATA_INVALID = 153,
    E_MREG_ERROR_RET_ERROR = 154,
  };

  static const long kDefaultConnectTimeoutMs = 10000;
  static const long kDefaultTotalTimeoutMs = 30000;
  // A reply longer than this is refused (a registration reply is a few
  // hundred bytes).
  static const size_t kMaxReplyBytes = 64 * 1024;

  explicit HttpRegister(const RKCore::_tRegister& info);
  HttpRegister(const char* server, const char* name, const char* uid,
               const char* pwd, const char* type, const char* version);
  virtual ~HttpRegister();

  // Builds and sends the request, then answers DoneRegister of the reply; a
  // transfer that fails or times out answers E_REG_FAILED.
  int Register();

  // Reads a reply; on success keeps the returned uid and pwd.
  int DoneRegister(const char* reply);

  void GetUID(std::string& out) const { out = m_strUID; }
  void GetPWD(std::string& out) const { out = m_strPWD; }

  // Time-outs of the transfer in milliseconds (0: none).
  void SetTimeouts(long connectMs, long totalMs);

 private:
  // The request URL, and the same with the values of data and token hidden,
  // as it is logged.
  std::string BuildUrl(const std::string& data, const std::string& timestamp,
                       std::string* logged) const;

  std::string m_strServer;
  std::string m_strName;
  std::string m_strUID;
  std::string m_strPWD;
  std::string m_strType;
  std::string m_strVersion;
  std::string m_strCorp;
  std::string m_strKey;
  long m_connectTimeoutMs;
  long m_totalTimeoutMs;
};
