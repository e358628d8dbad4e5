#pragma once

// The scripted XMPP server (talk/xmpp/scripted_xmpp_server.py, a python3
// program) from a test: it listens on a free loopback port and plays one
// script per connection, in order; the program is stopped and its script
// removed when the object goes. Header-only, so that the tests of the
// exported interface, which link the shared library alone, can use it too.

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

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

// A server of rokva.test through a whole sign-in (SASL PLAIN, binding `jid`,
// the session), whatever the client sends.
inline std::vector<ScriptStep> SignInSteps(const std::string& jid) {
  const std::string header =
      "<?xml version='1.0'?><stream:stream from='rokva.test' id='h1' "
      "version='1.0' xmlns:stream='http://etherx.jabber.org/streams' "
      "xmlns='jabber:client'>";
  return {
      {"await", "xmlns=\"jabber:client\">"},
      {"send", header + "<stream:features><mechanisms "
                        "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>"
                        "PLAIN</mechanism></mechanisms></stream:features>"},
      {"await", "</auth>"},
      {"send", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
      {"await", "xmlns=\"jabber:client\">"},
      {"send", header + "<stream:features><bind "
                        "xmlns='urn:ietf:params:xml:ns:xmpp-bind'/><session "
                        "xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
                        "</stream:features>"},
      {"await", "</iq>"},
      {"send", "<iq id='0' type='result'><bind "
               "xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" +
                   jid + "</jid></bind></iq>"},
      {"await", "</iq>"},
      {"send", "<iq id='1' type='result'/>"},
  };
}

class ScriptedServer {
 public:
  explicit ScriptedServer(const std::vector<std::vector<ScriptStep>>& scripts) {
    folder_ = rktest::MakeRunFolder("rk_xmpp_script");
    if (folder_.empty()) return;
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
    std::string script_path = folder_ + "/script.json";
    FILE* file = fopen(script_path.c_str(), "w");
    if (file == nullptr) return;
    EXPECT_EQ(json.size(), fwrite(json.data(), 1, json.size(), file));
    fclose(file);
    if (!server_.Start({"python3",
                        rktest::SourceDir() + "/talk/xmpp/scripted_xmpp_server.py",
                        script_path}))
      return;
    // python3 can take seconds to start on a loaded machine.
    port_ = atoi(server_.ReadLine(30000).c_str());
  }
  ~ScriptedServer() {
    server_.Stop();
    if (!folder_.empty()) rktest::RemoveFolder(folder_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // 0 when the program did not start.
  int port() const { return port_; }
  // The server's verdict on the next connection in order: "OK", or "FAIL"
  // and why; "no verdict" when none came within 150 s (past the server's
  // own bound on each wait, so that a failed run says why).
  std::string Verdict() {
    int index = server_.WaitForLine([](const std::string&) { return true; },
                                    150000, next_line_);
    if (index < 0) return "no verdict";
    next_line_ = index + 1;
    return server_.Line(index);
  }

 private:
  std::string folder_;
  rktest::PeerProcess server_;
  size_t next_line_ = 1;  // line 0 is the port
  int port_ = 0;
};

}  // namespace testing
}  // namespace buzz
