/*
 * Both long forms of jniCallMethodSubThread ignore every argument and return -1.
 */
#include "rkcore/src/rkcore/jni/src/jnibaseclass.h"

int JNIBaseClass::jniCallMethodSubThread(const char*, const char*,
                                         unsigned long, int, int, int, int) {
  return -1;
}

int JNIBaseClass::jniCallMethodSubThread(const char*, const int*,
                                         unsigned long, int, int, int, int) {
  return -1;
}
