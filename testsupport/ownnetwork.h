#pragma once
// Gives a test a network of its own: a fresh network namespace with only its
// loopback up, so no other program on the machine holds one of its ports.
// The namespace is the calling thread's; threads and processes it starts
// afterwards share it, those started before stay where they were. Call it
// first in a test (or its fixture's SetUp), before anything starts a thread
// or a process the test relies on.

namespace rktest {

// True when the calling thread entered a network of its own. Where the
// machine refuses namespaces it prints a line and returns false: the test
// then runs on the machine's loopback. A namespace without a working
// loopback fails the current test (GoogleTest's non-fatal failure) and
// returns false.
bool EnterOwnNetwork();

}  // namespace rktest
