#pragma once

// The scripted XMPP server (talk/xmpp/scripted_xmpp_server.py, a python3
// program) from a test: it listens on a free loopback port and plays one
// script per connection, in order; the script file is removed and the
// program waited for when the object goes. Header-only, so that the tests
// of the exported interface, which link the shared library alone, can use
// it too.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace buzz {
namespace testing {

// One step of a script; what the kinds do is told at the top of the
// program. `count` repeats the text of a "send".
struct ScriptStep {
  const char* kind;
  std::string text;
  long count = 1;
};

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class ScriptedServer {
 public:
  explicit ScriptedServer(const std::vector<std::vector<ScriptStep>>& scripts) {
    char path[] = "/tmp/rk_xmpp_script_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    script_path_ = path;
    std::string json = "[";
    for (size_t s = 0; s < scripts.size(); ++s) {
      json += s ? ",[" : "[";
      for (size_t i = 0; i < scripts[s].size(); ++i) {
        const ScriptStep& step = scripts[s][i];
        json += std::string(i ? "," : "") + "[\"" + step.kind + "\"," +
                JsonString(step.text) + "," + std::to_string(step.count) +
                "]";
      }
      json += "]";
    }
    json += "]";
    EXPECT_EQ(static_cast<ssize_t>(json.size()),
              write(fd, json.data(), json.size()));
    close(fd);
    const char* source = getenv("RK_SOURCE_DIR");
    std::string program = std::string(source ? source : ".") +
                          "/talk/xmpp/scripted_xmpp_server.py";
    pipe_ = popen(("python3 " + program + " " + script_path_).c_str(), "r");
    char line[64];
    if (pipe_ && fgets(line, sizeof(line), pipe_)) port_ = atoi(line);
  }
  ~ScriptedServer() {
    if (pipe_) pclose(pipe_);
    if (!script_path_.empty()) unlink(script_path_.c_str());
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // 0 when the program did not start.
  int port() const { return port_; }
  // The server's verdict on the next connection in order: "OK", or "FAIL"
  // and why.
  std::string Verdict() {
    char line[4096];
    if (!pipe_ || !fgets(line, sizeof(line), pipe_)) return "no verdict";
    std::string verdict(line);
    while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    return verdict;
  }

 private:
  std::string script_path_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

}  // namespace testing
}  // namespace buzz
