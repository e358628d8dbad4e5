/*
 * Test helpers that compare this library against outside command-line tools using repeatable
 * inputs. RunTool writes the input to a mkstemp file and runs the command through the shell with
 * that file as standard input. Standard error is discarded, standard output is collected, and the
 * file is removed afterwards.
 */
#include "talk/base/tool_testutil.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace talk_base {

std::string RunTool(const std::string& command, const std::string& input,
                    int* status) {
  *status = -1;
  char path[] = "/tmp/rk_tool_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return "";
  bool written = write(fd, input.data(), input.size()) ==
                 static_cast<ssize_t>(input.size());
  close(fd);
  std::string output;
  if (written) {
    std::string full = command + " < " + path + " 2>/dev/null";
    if (FILE* pipe = popen(full.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        output.append(buf, n);
      // *status stays -1 unless pclose succeeded and the command exited normally; a command ended
      // by a signal also gives -1.
      int rc = pclose(pipe);
      *status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
    }
  }
  unlink(path);
  return output;
}

std::string TestBytes(unsigned seed, size_t length) {
  // mt19937 is fully specified by the standard, so one seed yields the same bytes on every
  // platform.
  std::mt19937 gen(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes)
    c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

}  // namespace talk_base
