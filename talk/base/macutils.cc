/*
 * Converts text between UTF-8 std::string and the UTF-16 units of string CFValues, renders
 * four-character event codes as text, classifies the OS release that uname reports, and answers
 * false for two features this platform lacks. Every function is free and keeps no state.
 * GetOSVersionName runs GetOSVersion and then ClassifyOSVersion, and DecodeEvent renders both of
 * its codes with DecodeFourChar.
 */
#include "talk/base/macutils.h"

#include <ctype.h>
#include <stdio.h>
#include <sys/utsname.h>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/stringencode.h"

namespace talk_base {

bool ToUtf8(CFStringRef str16, std::string* str8) {
  // Null arguments are refused, and so is any value whose kind is not a string, such as a number.
  if (!str16 || !str8 || str16->kind() != CFValue::kString)
    return false;
  const std::u16string& units = str16->units();
  std::string text;
  // A high surrogate is joined with the low one after it into one code point: D83D DE00 gives
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  for (size_t i = 0; i < units.size(); ++i) {
    unsigned long value = units[i];
    if (value >= 0xD800 && value <= 0xDBFF && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      value = 0x10000 + ((value - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (value >= 0xD800 && value <= 0xDFFF) {
      return false;  // an unpaired surrogate has no UTF-8 form
    }
    char buf[4];
    size_t len = utf8_encode(buf, sizeof(buf), value);
    // A zero length from utf8_encode is treated as failure, and the whole conversion is abandoned.
    if (len == 0)
      return false;
    text.append(buf, len);
  }
  // The text is built in a local and assigned only on success, so str8 is left as it was whenever
  // false is returned.
  str8->assign(text);
  return true;
}

bool ToUtf16(const std::string& str8, CFStringRef* str16) {
  if (!str16)
    return false;
  std::u16string units;
  size_t pos = 0;
  while (pos < str8.size()) {
    unsigned long value = 0;
    size_t len = utf8_decode(str8.data() + pos, str8.size() - pos, &value);
    // The decoder tolerates overlong forms and surrogates; text that holds
    // them is not UTF-8.
    static const unsigned long kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMinForLength[len] is the smallest code point that needs len bytes. "\xC0\x80" decodes to 0
    // with length 2, and 0 < 0x80 rejects it. On any rejection *str16 is reset to null.
    if (len == 0 || value < kMinForLength[len] || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
      *str16 = nullptr;
      return false;
    }
    // A code point above 0xFFFF becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, so the high
    // unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (value >= 0x10000) {
      value -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(value));
    }
    pos += len;
  }
  *str16 = CFValue::CreateString(units);
  // If CreateString yields null, the result is false and *str16 stays null.
  return *str16 != nullptr;
}

void DecodeFourChar(uint32_t fc, std::string* out) {
  // The bytes are taken most significant first, so the code reads in the order it is written.
  char chars[4] = {
      static_cast<char>((fc >> 24) & 0xFF), static_cast<char>((fc >> 16) & 0xFF),
      static_cast<char>((fc >> 8) & 0xFF), static_cast<char>(fc & 0xFF)};
  bool printable = true;
  for (char c : chars)
    printable = printable && isprint(static_cast<unsigned char>(c));
  if (printable) {
    out->push_back('\'');
    out->append(chars, 4);
    out->push_back('\'');
  } else {
    // Sixteen bytes hold "0x", at most eight hex digits and the terminator.
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", static_cast<unsigned>(fc));
    out->append(buf);
  }
}

std::string DecodeEvent(EventRef event) {
  std::string str;
  // A null event gives an empty string, not a "class:kind" form.
  if (!event)
    return str;
  DecodeFourChar(event->event_class, &str);
  str.push_back(':');
  DecodeFourChar(event->event_kind, &str);
  return str;
}

bool GetOSVersion(int* major, int* minor, int* bugfix) {
  ASSERT(major && minor && bugfix);
  if (!major || !minor || !bugfix)
    return false;
  struct utsname info;
  if (uname(&info) != 0) {
    LOG_ERR(LS_ERROR) << "uname() failed";
    return false;
  }
  int a = 0, b = 0, c = 0;
  // Only the leading numbers are read. "5.15" fills two fields and gives bugfix 0. With fewer than
  // two fields the outputs are left untouched and false is returned.
  int fields = sscanf(info.release, "%d.%d.%d", &a, &b, &c);
  if (fields < 2)
    return false;
  *major = a;
  *minor = b;
  *bugfix = fields >= 3 ? c : 0;
  return true;
}

MacVersionClass ClassifyOSVersion(int major, int minor) {
  if (major > 10)
    return kMacVersionNewer;
  if (major < 10 || minor < 3)
    return kMacVersionOlder;
  // Only major 10 reaches here, with minor 3 or more. Minors 3 to 5 get their own classes and 6
  // upward count as newer, so 10.7 is newer and 10.2 was already older.
  switch (minor) {
    case 3:
      return kMacVersion103;
    case 4:
      return kMacVersion104;
    case 5:
      return kMacVersion105;
    default:
      return kMacVersionNewer;
  }
}

MacVersionClass GetOSVersionName() {
  int major = 0, minor = 0, bugfix = 0;
  // A failure of uname or of the parse gives kMacVersionUnknown rather than a guessed class.
  if (!GetOSVersion(&major, &minor, &bugfix))
    return kMacVersionUnknown;
  return ClassifyOSVersion(major, minor);
}

bool GetQuickTimeVersion(std::string* version) {
  (void)version;
  // version is never written, so the caller's string keeps its contents.
  LOG(LS_WARNING) << "GetQuickTimeVersion: no QuickTime on this platform";
  return false;
}

bool RunAppleScript(const std::string& script) {
  (void)script;
  LOG(LS_WARNING) << "RunAppleScript: scripts are not supported on this "
                     "platform";
  return false;
}

}  // namespace talk_base
