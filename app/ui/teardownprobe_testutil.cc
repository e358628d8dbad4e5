// Preloaded into the application by its tests: says on stderr when the
// process runs its exit-time teardown (static destructors, library
// finalizers), which the library's threads may still be calling into.
#include <unistd.h>

namespace {

__attribute__((destructor)) void SayTeardownRan() {
  static const char kLine[] = "rktest: exit-time teardown ran\n";
  ssize_t ignored = write(2, kLine, sizeof(kLine) - 1);
  (void)ignored;
}

}  // namespace
