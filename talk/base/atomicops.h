#pragma once

namespace talk_base {

// Counter changes that other threads see at once. Any thread.
class AtomicOps {
 public:
  // Add or subtract one and return the new value.
  static int Increment(int* i) { return __atomic_add_fetch(i, 1, __ATOMIC_ACQ_REL); }
  static int Decrement(int* i) { return __atomic_sub_fetch(i, 1, __ATOMIC_ACQ_REL); }
};

}  // namespace talk_base
