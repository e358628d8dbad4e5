#pragma once

#include <string>

namespace talk_base {

// Runs a shell command with input as its standard input (through a temporary
// file) and returns its standard output; *status gets the exit status (-1
// when it could not run). For tests that compare against system tools.
std::string RunTool(const std::string& command, const std::string& input,
                    int* status);

// Reproducible pseudo-random bytes for comparison inputs.
std::string TestBytes(unsigned seed, size_t length);

}  // namespace talk_base
