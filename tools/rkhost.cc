// A command-line host of the client library over its exported interface
// alone: signs in, prints every callback as one line, and runs commands read
// from standard input, one per line:
//   send <stanza text>     SendXmppMessage
//   chat <jid> <text>      a chat message to jid
//   probe <number>         a probe presence with a fresh nonce; prints
//                          "probe <nonce> <jid>" or "probe <nonce> timeout"
//                          after 3000 ms
//   query <number> <code>  QueryRemoteControl
//   logout | login | unint | sleep <ms> | quit
// Usage: rkhost <user> <domain> <resource> <password> <server> <port>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/export/rkcore.h"
#include "talk/xmpp/xmppengine.h"

namespace {

// The state the library reports when the XMPP socket closed (p0 its error
// number).
constexpr int kSocketClosed = 100;

std::mutex g_out_lock;

void Print(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

// Probes waiting for their answers, by nonce.
std::mutex g_probe_lock;
std::condition_variable g_probe_cv;
std::map<std::string, std::string> g_probe_answers;

// The text between the first '>' after "<u" and the next '<'; empty if none.
std::string ProbeNonce(const std::string& xml) {
  size_t u = xml.find("<u ");
  if (u == std::string::npos)
    u = xml.find("<u>");
  if (u == std::string::npos)
    return "";
  size_t open = xml.find('>', u);
  size_t close = xml.find('<', open);
  if (open == std::string::npos || close == std::string::npos)
    return "";
  return xml.substr(open + 1, close - open - 1);
}

// The first item jid whose resource starts with "rk_" or "lup_".
std::string ProbeJid(const std::string& xml) {
  size_t pos = 0;
  while ((pos = xml.find(" jid=\"", pos)) != std::string::npos) {
    pos += 6;
    size_t end = xml.find('"', pos);
    if (end == std::string::npos)
      break;
    std::string jid = xml.substr(pos, end - pos);
    size_t slash = jid.find('/');
    if (slash != std::string::npos) {
      std::string resource = jid.substr(slash + 1);
      if (resource.compare(0, 3, "rk_") == 0 ||
          resource.compare(0, 4, "lup_") == 0)
        return jid;
    }
  }
  return "";
}

// The sign-in state with its name and number: "state ENGINE_STATE_OPEN(3) 0 0";
// a closed stream names its engine error the same way.
const char* StateName(int state) {
  switch (state) {
    case buzz::XmppEngine::ENGINE_STATE_NONE: return "ENGINE_STATE_NONE";
    case buzz::XmppEngine::ENGINE_STATE_START: return "ENGINE_STATE_START";
    case buzz::XmppEngine::ENGINE_STATE_OPENING: return "ENGINE_STATE_OPENING";
    case buzz::XmppEngine::ENGINE_STATE_OPEN: return "ENGINE_STATE_OPEN";
    case buzz::XmppEngine::ENGINE_STATE_CLOSED: return "ENGINE_STATE_CLOSED";
    case kSocketClosed: return "SOCKET_CLOSED";
  }
  return "UNKNOWN_STATE";
}

const char* ErrorName(int error) {
  switch (error) {
    case buzz::XmppEngine::ENGINE_ERROR_NONE: return "ENGINE_ERROR_NONE";
    case buzz::XmppEngine::ENGINE_ERROR_XML: return "ENGINE_ERROR_XML";
    case buzz::XmppEngine::ENGINE_ERROR_STREAM: return "ENGINE_ERROR_STREAM";
    case buzz::XmppEngine::ENGINE_ERROR_VERSION: return "ENGINE_ERROR_VERSION";
    case buzz::XmppEngine::ENGINE_ERROR_UNAUTHORIZED: return "ENGINE_ERROR_UNAUTHORIZED";
    case buzz::XmppEngine::ENGINE_ERROR_TLS: return "ENGINE_ERROR_TLS";
    case buzz::XmppEngine::ENGINE_ERROR_AUTH: return "ENGINE_ERROR_AUTH";
    case buzz::XmppEngine::ENGINE_ERROR_BIND: return "ENGINE_ERROR_BIND";
    case buzz::XmppEngine::ENGINE_ERROR_CONNECTION_CLOSED: return "ENGINE_ERROR_CONNECTION_CLOSED";
    case buzz::XmppEngine::ENGINE_ERROR_DOCUMENT_CLOSED: return "ENGINE_ERROR_DOCUMENT_CLOSED";
    case buzz::XmppEngine::ENGINE_ERROR_SOCKET: return "ENGINE_ERROR_SOCKET";
  }
  return "UNKNOWN_ERROR";
}

void OnState(int state, int p0, int p1) {
  if (state == buzz::XmppEngine::ENGINE_STATE_CLOSED)
    Print("state %s(%d) %s(%d) %d", StateName(state), state, ErrorName(p0), p0, p1);
  else
    Print("state %s(%d) %d %d", StateName(state), state, p0, p1);
}

void OnMessage(const char* xml) {
  std::string text = xml;
  Print("msg %s", text.c_str());
  if (text.compare(0, 13, "<cli:presence") == 0 &&
      text.find("type=\"probe\"") != std::string::npos) {
    std::string nonce = ProbeNonce(text);
    std::lock_guard<std::mutex> lock(g_probe_lock);
    auto it = g_probe_answers.find(nonce);
    if (it != g_probe_answers.end() && it->second.empty()) {
      std::string jid = ProbeJid(text);
      it->second = jid.empty() ? "-" : jid;
      g_probe_cv.notify_all();
    }
  }
}

void OnRequest(unsigned int id, const char* uid, int type, void*, void*) {
  Print("request %u %s %d", id, uid ? uid : "", type);
}

void OnVNCEvent(int id, int event, int msg, void*, void*) {
  Print("vnc %d %d %d", id, event, msg);
}

void Probe(std::string number, std::string domain, std::string nonce) {
  {
    std::lock_guard<std::mutex> lock(g_probe_lock);
    g_probe_answers[nonce] = "";
  }
  std::string to = number.find('@') == std::string::npos
                       ? number + "@" + domain
                       : number;
  std::string text = "<presence to=\"" + to +
                     "\" type=\"probe\"><u xmlns=\"ovra:probe\">" + nonce +
                     "</u></presence>";
  int ret = SendXmppMessage(text.c_str());
  std::unique_lock<std::mutex> lock(g_probe_lock);
  bool answered = ret == 0 &&
                  g_probe_cv.wait_for(lock, std::chrono::milliseconds(3000), [&] {
                    return !g_probe_answers[nonce].empty();
                  });
  std::string answer = g_probe_answers[nonce];
  g_probe_answers.erase(nonce);
  lock.unlock();
  Print("probe %s %s", nonce.c_str(), answered ? answer.c_str() : "timeout");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr,
            "usage: %s <user> <domain> <resource> <password> <server> "
            "<port>\n",
            argv[0]);
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + 7);
  int port = atoi(args[5].c_str());

  SetCallback(nullptr, &OnState, &OnMessage, &OnRequest);
  SetVNCCallback(&OnVNCEvent, nullptr);
  Print("init %d", Init(2));
  auto login = [&] {
    Print("login %d", Login(args[0].c_str(), args[1].c_str(), args[2].c_str(),
                            args[3].c_str(), args[4].c_str(), port));
  };
  login();

  std::mt19937 rng(std::random_device{}());
  std::vector<std::thread> probes;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t space = line.find(' ');
    std::string cmd = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "send") {
      Print("send %d", SendXmppMessage(rest.c_str()));
    } else if (cmd == "chat") {
      size_t sep = rest.find(' ');
      std::string to = rest.substr(0, sep);
      std::string body = sep == std::string::npos ? "" : rest.substr(sep + 1);
      std::string text = "<message to=\"" + to + "\" type=\"chat\"><body>" +
                         body + "</body></message>";
      Print("send %d", SendXmppMessage(text.c_str()));
    } else if (cmd == "probe") {
      std::string nonce = std::to_string(1000000 + rng() % 9000000);
      probes.emplace_back(Probe, rest, args[1], nonce);
    } else if (cmd == "query") {
      size_t sep = rest.find(' ');
      std::string code = sep == std::string::npos ? "" : rest.substr(sep + 1);
      Print("query %d",
            QueryRemoteControl(rest.substr(0, sep).c_str(), code.c_str(),
                               false, 0, 0));
    } else if (cmd == "logout") {
      auto start = std::chrono::steady_clock::now();
      int ret = Logout();
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start)
              .count());
      Print("logout %d %ld", ret, ms);
    } else if (cmd == "login") {
      login();
    } else if (cmd == "unint") {
      Unint();
      Print("unint");
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(atoi(rest.c_str())));
      Print("slept");
    } else if (cmd == "quit") {
      break;
    }
  }
  for (std::thread& t : probes)
    t.join();
  Logout();
  Unint();
  Print("bye");
  return 0;
}
