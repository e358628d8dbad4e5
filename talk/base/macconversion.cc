/*
 * Builds heap-allocated CFValue strings, numbers and other values, and converts them back to C++
 * strings and ints; values are freed with CFRelease. WidthOf maps each number type to a storage
 * width: CreateNumber stores the value only in the field of that width, and p_convertCFNumberToInt
 * reads from that same field, so both depend on the one mapping.
 */
#include "talk/base/macconversion.h"

#include "talk/base/logging.h"

namespace talk_base {

namespace {

enum Width { kWidth8, kWidth16, kWidth32, kWidth64, kWidthFloat,
             kWidthDouble, kWidthUnknown };

// Types not listed, such as kCFNumberNSIntegerType and kCFNumberCGFloatType, are unknown:
// CreateNumber keeps them in i64_, but p_convertCFNumberToInt refuses them.
Width WidthOf(int type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kWidth8;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kWidth16;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kWidth32;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
      return kWidth64;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kWidthFloat;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return kWidthDouble;
    default:
      return kWidthUnknown;
  }
}

// Truncates toward zero; values beyond int's range (and NaN) would make the
// plain conversion undefined, so they are pinned to the nearest end (NaN 0).
int TruncateToInt(double value) {
  // NaN is the only value unequal to itself.
  if (!(value == value))
    return 0;
  // For example 3e9 pins to 2147483647.
  if (value >= 2147483647.0)
    return 2147483647;
  // The minimum int is written as an expression because 2147483648 does not fit in int.
  if (value <= -2147483648.0)
    return -2147483647 - 1;
  return static_cast<int>(value);
}

}  // namespace

// Every field starts at zero, so widths other than the value's own read 0.
CFValue::CFValue(Kind kind)
    : kind_(kind), number_type_(0), i8_(0), i16_(0), i32_(0), i64_(0),
      f32_(0), f64_(0) {}

CFValue* CFValue::CreateString(const std::u16string& units) {
  CFValue* value = new CFValue(kString);
  value->units_ = units;
  return value;
}

CFValue* CFValue::CreateNumber(CFNumberType type, int64_t number) {
  CFValue* value = new CFValue(kNumber);
  value->number_type_ = type;
  switch (WidthOf(type)) {
    case kWidth8:
      // Keeps the low 8 bits: 300 (0x12C) is stored as 44 (0x2C).
      value->i8_ = static_cast<int8_t>(number);
      break;
    case kWidth16:
      value->i16_ = static_cast<int16_t>(number);
      break;
    case kWidth32:
      value->i32_ = static_cast<int32_t>(number);
      break;
    case kWidth64:
      value->i64_ = number;
      break;
    case kWidthFloat:
      value->f32_ = static_cast<float>(number);
      break;
    case kWidthDouble:
      value->f64_ = static_cast<double>(number);
      break;
    case kWidthUnknown:
      value->i64_ = number;
      break;
  }
  return value;
}

// For integer types the double is cast to int64_t and then narrowed like any integer, so 2.9 as
// kCFNumberSInt32Type stores 2.
CFValue* CFValue::CreateNumber(CFNumberType type, double number) {
  Width width = WidthOf(type);
  if (width == kWidthFloat || width == kWidthDouble) {
    CFValue* value = new CFValue(kNumber);
    value->number_type_ = type;
    if (width == kWidthFloat)
      value->f32_ = static_cast<float>(number);
    else
      value->f64_ = number;
    return value;
  }
  return CreateNumber(type, static_cast<int64_t>(number));
}

CFValue* CFValue::CreateOther() {
  return new CFValue(kOther);
}

// Deleting a null pointer does nothing.
void CFRelease(CFTypeRef value) {
  delete value;
}

}  // namespace talk_base

using talk_base::CFValue;

bool p_convertHostCFStringRefToCPPString(talk_base::CFStringRef cfstr,
                                         std::string& cppstr) {
  if (!cfstr || cfstr->kind() != CFValue::kString)
    return false;
  const std::u16string& units = cfstr->units();
  std::string text;
  text.reserve(units.size());
  for (char16_t unit : units) {
    // The ASCII conversion fails on any character outside ASCII; a zero
    // unit would end the C string early and fail the length check.
    if (unit >= 0x80 || unit == 0)
      return false;
    text.push_back(static_cast<char>(unit));
  }
  // Assigned only after every unit passed, so a failure leaves cppstr untouched.
  cppstr = text;
  return true;
}

bool p_convertCFNumberToInt(talk_base::CFNumberRef cfn, int* i) {
  if (!cfn || cfn->kind() != CFValue::kNumber || !i)
    return false;
  switch (talk_base::WidthOf(cfn->number_type())) {
    case talk_base::kWidth8:
      *i = cfn->int8_value();
      return true;
    case talk_base::kWidth16:
      *i = cfn->int16_value();
      return true;
    case talk_base::kWidth32:
      *i = cfn->int32_value();
      return true;
    case talk_base::kWidth64:
      *i = static_cast<int>(static_cast<uint32_t>(cfn->int64_value()));
      return true;
    case talk_base::kWidthFloat:
      *i = talk_base::TruncateToInt(cfn->float_value());
      return true;
    case talk_base::kWidthDouble:
      *i = talk_base::TruncateToInt(cfn->double_value());
      return true;
    case talk_base::kWidthUnknown:
      break;
  }
  // Reached only for numbers of an unknown type.
  LOG(LS_ERROR) << "got unknown type.";
  return false;
}

bool p_isCFNumberTrue(talk_base::CFNumberRef cfn) {
  int result = 0;
  // False for a non-number or an unknown type as well as for 0; a float of 0.5 truncates to 0 and
  // so is false.
  return p_convertCFNumberToInt(cfn, &result) && result != 0;
}
