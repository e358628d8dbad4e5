#pragma once

#include <cstddef>
#include <cstdint>

// Fixed-width integer names used throughout the library.
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;

// Number of elements of a true array (not a pointer).
template <typename T, size_t N>
char (&ArraySizeHelper(T (&array)[N]))[N];
#define ARRAY_SIZE(x) (sizeof(ArraySizeHelper(x)))

// Silences unused-value warnings where a value is kept on purpose.
#define RTC_UNUSED(x) (void)(x)
