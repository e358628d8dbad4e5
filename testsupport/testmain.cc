// The main of every test program. It lives in this library so that the
// assertion hook beside ExpectedAssert is linked into each of them.
#include <gtest/gtest.h>

extern "C" void RkAssertFailed(const char* function, const char* file,
                               int line, const char* expression);

int main(int argc, char** argv) {
  // Named here so the linker takes the hook's object along with main.
  volatile auto hook = &RkAssertFailed;
  (void)hook;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
