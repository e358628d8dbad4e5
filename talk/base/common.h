#pragma once

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"

namespace talk_base {

// Stops in an attached debugger and returns; without a debugger it returns at
// once. Never ends the process.
void Break();

// Writes the "ASSERT FAILED" line at LS_ERROR.
void LogAssert(const char* function, const char* file, int line,
               const char* expression);

// True when result holds. Otherwise logs the failed assertion, calls Break()
// and returns false: the caller goes on along its own path.
bool Assert(bool result, const char* function, const char* file, int line,
            const char* expression);

}  // namespace talk_base

// Always active, also in release builds. ASSERT discards the result; VERIFY
// gives the condition's value so that it can guard a recovery path.
#define ASSERT(x) \
  (void)::talk_base::Assert(static_cast<bool>(x), __FUNCTION__, __FILE__, __LINE__, #x)
#define VERIFY(x) \
  ::talk_base::Assert(static_cast<bool>(x), __FUNCTION__, __FILE__, __LINE__, #x)
