/*
 * Wraps the encoding cipher and the HTTP registration in C-linkage functions that never let an
 * exception cross the interface. Each encoder first refuses null or empty input. It then runs the
 * matching Encode routine into a std::string and copies the result, with its zero, into the
 * caller's buffer. Every failure answers 0 and empties out when out is non-null. SetApiKey stores
 * the shared key that RKEncode and RKDecode use in place of their built-in key.
 */
#include "rkcore/src/rkcore/export/rkexport_codec.h"

#include <string.h>

#include <exception>

#include "rkcore/src/rkcore/jni/register/httpregister.h"
#include "rkcore/src/rkcore/jni/src/encode/encode.h"
#include "talk/base/logging.h"

namespace {

// Writes to out only when there is one, so a null out is allowed; 0 is the failure value of every
// encoder here.
int Fail(char* out) {
  if (out != nullptr)
    *out = '\0';
  return 0;
}

int CopyOut(const std::string& result, char* out) {
  // Copies size() + 1 bytes so the zero comes along, with no bound check: "abc" encodes to 16
  // digits, so 17 bytes are written.
  memcpy(out, result.c_str(), result.size() + 1);
  return static_cast<int>(result.size());
}

}  // namespace

extern "C" {

void SetApiKey(const char* key) { g_strApiKey = key ? key : ""; }

// The cipher throws on an empty text or key; that limit is checked here so
// that nothing is thrown across the interface, and anything else thrown
// (memory) is caught as a failure.

int RKEncode(const char* text, char* out) {
  // An empty text is refused here because the cipher throws on it.
  if (text == nullptr || out == nullptr || *text == '\0')
    return Fail(out);
  try {
    std::string result;
    Encode::RKEncode(result, text, strlen(text));
    return CopyOut(result, out);
  } catch (const std::exception& e) {
    LOG(LS_ERROR) << "RKEncode: " << e.what();
    return Fail(out);
  }
}

int RKDecode(const char* hex, char* out) {
  if (hex == nullptr || out == nullptr)
    return Fail(out);
  try {
    std::string result;
    // A refused length, such as 15 digits, comes back as false rather than as an exception.
    if (!Encode::RKDecode(result, hex, strlen(hex)))
      return Fail(out);
    return CopyOut(result, out);
  } catch (const std::exception& e) {
    LOG(LS_ERROR) << "RKDecode: " << e.what();
    return Fail(out);
  }
}

int RKEncrypt(const char* text, const char* key, char* out) {
  if (text == nullptr || key == nullptr || out == nullptr || *text == '\0' ||
      *key == '\0')
    return Fail(out);
  try {
    std::string result;
    Encode::RKEncode(result, std::string(key), text, strlen(text));
    return CopyOut(result, out);
  } catch (const std::exception& e) {
    LOG(LS_ERROR) << "RKEncrypt: " << e.what();
    return Fail(out);
  }
}

int RKDecrypt(const char* hex, const char* key, char* out) {
  // The empty-key check keeps the cipher from throwing.
  if (hex == nullptr || key == nullptr || out == nullptr || *key == '\0')
    return Fail(out);
  try {
    std::string result;
    if (!Encode::RKDecode(result, std::string(key), hex, strlen(hex)))
      return Fail(out);
    return CopyOut(result, out);
  } catch (const std::exception& e) {
    LOG(LS_ERROR) << "RKDecrypt: " << e.what();
    return Fail(out);
  }
}

int RegisterUID(const RKCore::_tRegister& request, std::string& uid,
                std::string& pwd) {
  try {
    HttpRegister reg(request);
    int result = reg.Register();
    // On any non-zero result uid and pwd keep their old contents; an exception answers -1.
    if (result == 0) {
      reg.GetUID(uid);
      reg.GetPWD(pwd);
    }
    return result;
  } catch (const std::exception& e) {
    LOG(LS_ERROR) << "RegisterUID: " << e.what();
    return -1;
  }
}

}  // extern "C"
