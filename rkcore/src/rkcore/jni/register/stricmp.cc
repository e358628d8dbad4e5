/*
 * Maps the two-argument case-insensitive compare onto the platform's strcasecmp.
 */
#include "rkcore/src/rkcore/jni/register/stricmp.h"

#include <strings.h>

int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
