#pragma once

// An empty base of the client object and the viewer manager. Its log and
// call-back operations do nothing: the short trace texts passed to
// jniLogOutput go nowhere.

class JNIBaseClass {
 public:
  JNIBaseClass() = default;
  ~JNIBaseClass() = default;

  // (format, ...): ignored.
  void jniLogOutput(const char*, ...) {}
  void jniStaticLogOutputSubThread(const char*, ...) {}
  // (method, three ints) and (method, text): ignored.
  void jniCallMethod(const char*, int, int, int) {}
  void jniCallMethod(const char*, const char*) {}
  void jniCallMethodSubThread(const char*, int, int, int) {}
  void jniCallMethodSubThread(const char*, const char*) {}
  // (method, text or ints, length, four ints): -1 whatever they are given.
  int jniCallMethodSubThread(const char* method, const char* text,
                             unsigned long length, int a, int b, int c, int d);
  int jniCallMethodSubThread(const char* method, const int* values,
                             unsigned long length, int a, int b, int c, int d);
};
