#pragma once

#include <stdint.h>

#include <string>

#include "talk/base/macconversion.h"

namespace talk_base {

// Operating-system version classes of GetOSVersionName.
enum MacVersionClass {
  kMacVersionUnknown,
  kMacVersionOlder,
  kMacVersion103,
  kMacVersion104,
  kMacVersion105,
  kMacVersionNewer,
};

// An input event described by its class and kind (four-character codes).
struct PlatformEvent {
  uint32_t event_class;
  uint32_t event_kind;
};
typedef const PlatformEvent* EventRef;

// Stateless helpers; any thread.

// The string's UTF-8 text; false for null arguments or a string holding an
// unpaired surrogate.
bool ToUtf8(CFStringRef str16, std::string* str8);
// A new string from UTF-8 text (the caller releases it with CFRelease);
// false for a null out-pointer or invalid UTF-8.
bool ToUtf16(const std::string& str8, CFStringRef* str16);

// Appends 'abcd' when all four bytes are printable, else 0x and the code in
// lower-case hexadecimal.
void DecodeFourChar(uint32_t fc, std::string* out);
// "class:kind", both as DecodeFourChar forms.
std::string DecodeEvent(EventRef event);

// The kernel release numbers from uname(): "6.1.0-18-amd64" gives 6, 1, 0.
bool GetOSVersion(int* major, int* minor, int* bugfix);
MacVersionClass GetOSVersionName();
// The class of a (major, minor) version, as GetOSVersionName rates it.
MacVersionClass ClassifyOSVersion(int major, int minor);

// Not available on this platform: log a line and answer false.
bool GetQuickTimeVersion(std::string* version);
bool RunAppleScript(const std::string& script);

}  // namespace talk_base
