#pragma once

#include <stdint.h>

#include <string>

namespace talk_base {

// Number types of a CFValue; the values are those of the platform's
// property lists, so settings read from them keep their meaning.
enum CFNumberType {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  kCFNumberNSIntegerType = 15,
  kCFNumberCGFloatType = 16,
};

// A small immutable property-list value: a string of UTF-16 units, a number
// stored in the width of its number type, or something else (a list, a
// dictionary) that the conversions refuse. It stands where the system
// settings store hands out its values; made with the Create functions and
// released with CFRelease.
class CFValue {
 public:
  enum Kind { kString, kNumber, kOther };

  static CFValue* CreateString(const std::u16string& units);
  // The value is narrowed to the width of the type (an 8-bit type keeps the
  // low 8 bits, a 32-bit float is rounded to float).
  static CFValue* CreateNumber(CFNumberType type, int64_t value);
  static CFValue* CreateNumber(CFNumberType type, double value);
  static CFValue* CreateOther();

  Kind kind() const { return kind_; }
  const std::u16string& units() const { return units_; }
  int number_type() const { return number_type_; }
  // The number in its own width: only the field of that width is set.
  int8_t int8_value() const { return i8_; }
  int16_t int16_value() const { return i16_; }
  int32_t int32_value() const { return i32_; }
  int64_t int64_value() const { return i64_; }
  float float_value() const { return f32_; }
  double double_value() const { return f64_; }

 private:
  CFValue(Kind kind);

  Kind kind_;
  std::u16string units_;
  int number_type_;
  int8_t i8_;
  int16_t i16_;
  int32_t i32_;
  int64_t i64_;
  float f32_;
  double f64_;
};

typedef const CFValue* CFTypeRef;
typedef const CFValue* CFStringRef;
typedef const CFValue* CFNumberRef;

// Frees a value made by one of the Create functions or by ToUtf16; null is
// ignored.
void CFRelease(CFTypeRef value);

}  // namespace talk_base

// Proxy-setting conversions. All are stateless and may run on any thread.

// True with out set to the text when the value is a string of ASCII
// characters only; false (out unchanged) otherwise.
bool p_convertHostCFStringRefToCPPString(talk_base::CFStringRef cfstr,
                                         std::string& cppstr);
// True with the value as an int (8- and 16-bit values sign-extended, 64-bit
// values cut to their low 32 bits, floats truncated toward zero) when the
// value is a number of a known type.
bool p_convertCFNumberToInt(talk_base::CFNumberRef cfn, int* i);
// A number whose int value is not 0.
bool p_isCFNumberTrue(talk_base::CFNumberRef cfn);
