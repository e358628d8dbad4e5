// A command-line host of the client library over its exported interface
// alone: signs in, prints every callback as one line, and runs commands read
// from standard input, one per line:
//   send <stanza text>     SendXmppMessage
//   chat <jid> <text>      a chat message to jid
//   probe <number>         a probe presence with a fresh nonce; prints
//                          "probe <nonce> <jid>" or "probe <nonce> timeout"
//                          after 3000 ms
//   query <number> <code>  QueryRemoteControl (the viewer side); its
//                          viewer events print as "vnc <id> <event> <msg>
//                          <p0> <p1>", the event and a state with their
//                          names: "E_VNC_EVENT_STATE(0) E_VNC_STATE_ENDED(7)"
//   request <number>       a request without a code, which the far side's
//                          user accepts or refuses (only in rkhost_static:
//                          the exported interface has no such call)
//   invite <uid>           InviteRemoteControl (the controlled side)
//   accept <id>            AcceptRemoteControl
//   terminate <id> <reason>  TerminateRemoteControl
//   setcode <code>         SetAuthCode (no argument: an empty code)
//   vncport <port>         SetVNCSrvPort
//   connect <host:port> <password>  rkvConnect, a viewer straight to a server
//   pointer <id> <x> <y> <buttons>  rkvSendPointerEvent
//   key <id> <keysym> <down>        rkvSendKeyEvent (keysym in decimal or 0x)
//   clip <id> <text>       rkvSendClipboardText
//   save <id> <path>       writes the viewer's last frame as PNG (a path
//                          ending ".png") or binary PPM; prints
//                          "saved <id> <width> <height>" or "saved <id> -1"
//   frames <id>            prints "frames <id> <count> <width> <height>"
//   next <id> [<after>]    waits for the viewer's next frame (with after:
//                          until more than that many frames came): prints
//                          "next <id> <count>", or "next <id> -1" when none
//                          came in 5000 ms (a viewer's frames fill in over
//                          several deliveries)
//   proxy <jid> <key> <info>  InitStreamProxyClient (only in rkhost_static):
//                          a stream-proxy item towards jid's endpoint named
//                          by the JSON info; "-" for an empty key; prints
//                          "proxy <id>"; its events print as
//                          "streamproxy <jid> <id> <code> <token or port>"
//   proxyclose <id>        UninitStreamProxyClient (only in rkhost_static)
//   ftpopen <number> <code>  InitRemoteFileManager (the viewer side of the
//                          remote file manager): prints "ftpopen <id>"; its
//                          steps print as "remotefile <peer> <id> <code>
//                          <data>", code 100 with the local port as data
//   ftpreq <jid> <type> <json>  a request IQ of the remote file manager
//                          (list, enum, create, rename, delete, ...); the
//                          answer prints as "message <stanza>"
//   ftpclose <id>          UninitRemoteFileManager
//   httpget <url> <file>   fetches url into file from this process, as the
//                          application does through the file manager's
//                          local port; prints "httpget <status>" (the HTTP
//                          status, -1 when no answer came)
//   httpput <url> <file>   stores file at url (PUT) the same way; prints
//                          "httpput <status>"
//   httprate <bytes/s>     limits the speed of later httpget and httpput
//                          transfers (0: no limit), so that a test can cut
//                          one in its middle; prints "httprate <bytes/s>"
//   ftproot <folder>       SetMachineRoot, the folder the far side's viewers
//                          see (only in rkhost_static)
//   ftppipe <id> <op> <p0> <p1>  SessionPipeOperate (only in rkhost_static)
//   clock <ms>             stops the library's clock where it stands (the
//                          first time) and moves it on by ms; prints "clock
//                          <now>". For tests that time the waits of this
//                          side on their own clock; timers and time-outs of
//                          the library stand still with it (only in
//                          rkhost_static)
//   logout | login | unint | sleep <ms> | quit
// The controlled side's remote-file events print as "remotefilenotify <id>
// <peer> <event> <text0> <text1>".
// A viewer's first frame prints "frame <id> <width> <height>".
// A stream that closes without a logout having been asked for (the server
// restarted, the connection died, a sign-in found no server) brings a new
// sign-in after 5-14 s, printed "relogin <seconds>" when scheduled, and so
// on while the server stays away; a refused account brings none.
// Usage: rkhost <user> <domain> <resource> <password> <server> <port>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <unistd.h>
#include <zlib.h>

#include "rkcore/src/rkcore/export/rkcore.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#if defined(RKHOST_CLIENT_OBJECT)
#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "rkcore/src/rkcore/jni/imp/messagedata.h"
#include "talk/base/timeutils.h"
#endif
#include "talk/xmpp/xmppengine.h"

namespace {

// The state the library reports when the XMPP socket closed (p0 its error
// number).
constexpr int kSocketClosed = 100;

std::mutex g_out_lock;

// One whole line per write: the library prints lines of its own on the
// same output from its threads.
void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    vsnprintf(&line[0], line.size() + 1, format, again);
  va_end(again);
  line += '\n';
  std::lock_guard<std::mutex> lock(g_out_lock);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  return fwrite(data, size, count, static_cast<FILE*>(file));
}

// One HTTP transfer from this process (the file manager's local port serves
// no other): the HTTP status, or -1 without an answer.
// httprate's limit for both directions, 0 for none.
std::atomic<long> g_http_rate{0};

long HttpTransfer(bool put, const std::string& url, const std::string& path) {
  FILE* file = fopen(path.c_str(), put ? "rb" : "wb");
  if (file == nullptr) return -1;
  long status = -1;
  CURL* curl = curl_easy_init();
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 280L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_off_t rate = g_http_rate.load()) {
      curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, rate);
      curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, rate);
    }
    if (put) {
      fseek(file, 0, SEEK_END);
      curl_off_t size = ftell(file);
      fseek(file, 0, SEEK_SET);
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READDATA, file);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
    } else {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    }
    if (curl_easy_perform(curl) == CURLE_OK)
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
  }
  fclose(file);
  return status;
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

// The automatic sign-in. The closed stream is reported on the library's
// login thread, which a sign-in replaces (and joins), so the sign-in runs on
// a thread of its own.
class Relogin {
 public:
  void Start(std::function<void()> login) {
    login_ = std::move(login);
    worker_ = std::thread([this] { Run(); });
  }
  // A sign-in or sign-out asked for on the command line.
  void Asked(bool signed_out) {
    std::lock_guard<std::mutex> lock(lock_);
    signed_out_ = signed_out;
    scheduled_ = false;
    // The stream of a sign-out asked while it was open may report its close
    // only after the next sign-in was asked for: that close is not one to
    // sign in after.
    if (signed_out)
      close_asked_ = open_;
  }
  void Opened() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = true;
    close_asked_ = false;
  }
  void StreamClosed(int error) {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = false;
    if (close_asked_) {
      close_asked_ = false;
      return;
    }
    if (signed_out_ || scheduled_ ||
        error == buzz::XmppEngine::ENGINE_ERROR_UNAUTHORIZED)
      return;
    int delay = rand() % 10 + 5;
    scheduled_ = true;
    due_ = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
    Print("relogin %d", delay);
    cv_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      quit_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable())
      worker_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!quit_) {
      if (!scheduled_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, due_) != std::cv_status::timeout)
        continue;
      if (!scheduled_ || quit_ || std::chrono::steady_clock::now() < due_)
        continue;
      scheduled_ = false;
      lock.unlock();
      login_();
      lock.lock();
    }
  }

  std::function<void()> login_;
  std::thread worker_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool signed_out_ = false;
  bool open_ = false;
  bool close_asked_ = false;
  bool scheduled_ = false;
  bool quit_ = false;
  std::chrono::steady_clock::time_point due_;
};

Relogin g_relogin;

void OnState(int state, int p0, int p1) {
  if (state == buzz::XmppEngine::ENGINE_STATE_CLOSED)
    Print("state %s(%d) %s(%d) %d", StateName(state), state, ErrorName(p0), p0, p1);
  else
    Print("state %s(%d) %d %d", StateName(state), state, p0, p1);
  if (state == buzz::XmppEngine::ENGINE_STATE_CLOSED)
    g_relogin.StreamClosed(p0);
  else if (state == buzz::XmppEngine::ENGINE_STATE_OPEN)
    g_relogin.Opened();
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

// Peer file transfer: "filestate <id> <state>" and "fileprogress <id>
// <rate> <transferred> <total>".
void OnFileState(unsigned int id, int state, void*, void*) {
  Print("filestate %u %d", id, state);
}

void OnFileProgress(unsigned int id, unsigned long rate,
                    unsigned long transferred, unsigned long total) {
  Print("fileprogress %u %lu %lu %lu", id, rate, transferred, total);
}

// File-share browsing and the remote file manager: "remotefile <peer> <id>
// <code> <data>" (the data on one line).
#if defined(RKHOST_CLIENT_OBJECT)
// The stream-proxy client's events: the token with 0 and 101, the port with
// 10, 100 and 102.
void OnStreamProxy(const char* uid, unsigned int id, int code, void* data) {
  std::string detail = "-";
  if (data != nullptr && (code == 0 || code == 101))
    detail = static_cast<const char*>(data);
  else if (data != nullptr && (code == 10 || code == 100 || code == 102))
    detail = std::to_string(*static_cast<int*>(data));
  Print("streamproxy %s %u %d %s", uid ? uid : "", id, code,
        detail.empty() ? "-" : detail.c_str());
}
#endif

void OnRemoteFile(const char* uid, unsigned int id, int code, void* data) {
  // The remote file manager's codes 100, 10 and 102 carry a port (an int),
  // its codes 0 and 101 the token, which is the code's digest when the far
  // side gave none (never printed); file-share browsing carries text.
  std::string text;
  if (data != nullptr && (code == 100 || code == 10 || code == 102))
    text = std::to_string(*static_cast<int*>(data));
  else if (data != nullptr && code != 0 && code != 101)
    text = static_cast<const char*>(data);
  for (char& c : text)
    if (c == '\n' || c == '\r')
      c = ' ';
  Print("remotefile %s %u %d %s", uid ? uid : "", id, code, text.c_str());
}

// The remote-file events of the controlled side (and event 9 of the viewer
// side), from the login thread or a file server's thread.
void OnRemoteFileNotify(unsigned int id, const char* uid, int event,
                        const char* text0, const char* text1) {
  Print("remotefilenotify %u %s %d %s %s", id, uid ? uid : "", event,
        text0 ? text0 : "", text1 ? text1 : "");
}

// A viewer event and, for state reports, the state, each with its name and
// number: "vnc 3 E_VNC_EVENT_STATE(0) E_VNC_STATE_CONNECTED(6) 3 0".
const char* VncEventName(int event) {
  switch (event) {
    case JNI::E_VNC_EVENT_STATE: return "E_VNC_EVENT_STATE";
    case JNI::E_VNC_EVENT_FRAME: return "E_VNC_EVENT_FRAME";
    case JNI::E_VNC_EVENT_LOG: return "E_VNC_EVENT_LOG";
    case JNI::E_VNC_EVENT_ERROR: return "E_VNC_EVENT_ERROR";
    case JNI::E_VNC_EVENT_CLIPBOARD: return "E_VNC_EVENT_CLIPBOARD";
    case JNI::E_VNC_EVENT_FRAME_SIZE: return "E_VNC_EVENT_FRAME_SIZE";
    case JNI::E_VNC_EVENT_RKP2P_ACCEPTED: return "E_VNC_EVENT_RKP2P_ACCEPTED";
  }
  return "UNKNOWN_EVENT";
}

// The controlled side's codes (54 to 57) carry a peer JID and a reason text.
const int kControlledFirst = 54, kControlledLast = 57;

const char* VncStateName(int state) {
  switch (state) {
    case JNI::E_VNC_STATE_PORT_READY: return "E_VNC_STATE_PORT_READY";
    case JNI::E_VNC_STATE_THREAD_STARTED: return "E_VNC_STATE_THREAD_STARTED";
    case JNI::E_VNC_STATE_CONNECTING: return "E_VNC_STATE_CONNECTING";
    case JNI::E_VNC_STATE_RKP2P_UP: return "E_VNC_STATE_RKP2P_UP";
    case JNI::E_VNC_STATE_CONNECTED: return "E_VNC_STATE_CONNECTED";
    case JNI::E_VNC_STATE_ENDED: return "E_VNC_STATE_ENDED";
    case JNI::E_VNC_STATE_REJECTED: return "E_VNC_STATE_REJECTED";
    case JNI::E_VNC_STATE_TERMINATED: return "E_VNC_STATE_TERMINATED";
    case JNI::E_VNC_STATE_RKP2P_FAILED: return "E_VNC_STATE_RKP2P_FAILED";
    case 54: return "SESSION_ACCEPTED";
    case 55: return "SERVER_CONNECTING";
    case 56: return "PEER_TERMINATED";
    case 57: return "PEER_REJECTED";
  }
  return "UNKNOWN_STATE";
}

void OnVNCEvent(int id, int event, int msg, void* p0, void* p1) {
  if (event == JNI::E_VNC_EVENT_STATE) {
    if (msg >= kControlledFirst && msg <= kControlledLast) {
      Print("vnc %d %s(%d) %s(%d) %s %s", id, VncEventName(event), event,
            VncStateName(msg), msg, p0 ? static_cast<const char*>(p0) : "",
            p1 ? static_cast<const char*>(p1) : "");
      return;
    }
    Print("vnc %d %s(%d) %s(%d) %d %d", id, VncEventName(event), event,
          VncStateName(msg), msg, p0 ? *static_cast<int*>(p0) : 0,
          p1 ? *static_cast<int*>(p1) : 0);
    return;
  }
  Print("vnc %d %s(%d) %d %d %d", id, VncEventName(event), event, msg,
        p0 ? *static_cast<int*>(p0) : 0, p1 ? *static_cast<int*>(p1) : 0);
}

// The last frame of each viewer (24-bit RGB, rows top to bottom).
struct Frame {
  std::vector<unsigned char> rgb;
  int width = 0;
  int height = 0;
  long count = 0;
};
std::mutex g_frame_lock;
std::condition_variable g_frame_cv;
std::map<int, Frame> g_frames;

void OnFrame(int id, void* rgb, int size, int, int, int width, int height) {
  if (rgb == nullptr || width <= 0 || height <= 0 ||
      static_cast<long>(size) < static_cast<long>(width) * height * 3)
    return;
  bool first;
  {
    std::lock_guard<std::mutex> lock(g_frame_lock);
    Frame& f = g_frames[id];
    const unsigned char* bytes = static_cast<const unsigned char*>(rgb);
    f.rgb.assign(bytes, bytes + static_cast<size_t>(width) * height * 3);
    f.width = width;
    f.height = height;
    first = f.count++ == 0;
  }
  g_frame_cv.notify_all();
  if (first)
    Print("frame %d %d %d", id, width, height);
}

void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xff);
}

void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutBE32(out, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                         static_cast<uInt>(body.size()))));
}

// An 8-bit RGB PNG of the frame.
bool WritePng(FILE* file, const Frame& f) {
  std::string raw;
  raw.reserve(static_cast<size_t>(f.width * 3 + 1) * f.height);
  for (int y = 0; y < f.height; ++y) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&f.rgb[static_cast<size_t>(y) *
                                                    f.width * 3]),
               static_cast<size_t>(f.width) * 3);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK)
    return false;
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutBE32(header, static_cast<uint32_t>(f.width));
  PutBE32(header, static_cast<uint32_t>(f.height));
  header += std::string("\x08\x02\x00\x00\x00", 5);
  PngChunk(png, "IHDR", header);
  PngChunk(png, "IDAT", packed);
  PngChunk(png, "IEND", "");
  return fwrite(png.data(), 1, png.size(), file) == png.size();
}

bool WritePpm(FILE* file, const Frame& f) {
  fprintf(file, "P6\n%d %d\n255\n", f.width, f.height);
  return fwrite(f.rgb.data(), 1, f.rgb.size(), file) == f.rgb.size();
}

void SaveFrame(int id, const std::string& path) {
  Frame copy;
  {
    std::lock_guard<std::mutex> lock(g_frame_lock);
    auto it = g_frames.find(id);
    if (it != g_frames.end())
      copy = it->second;
  }
  bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  FILE* file = copy.count > 0 ? fopen(path.c_str(), "wb") : nullptr;
  bool ok = file != nullptr && (png ? WritePng(file, copy) : WritePpm(file, copy));
  if (file != nullptr && fclose(file) != 0)
    ok = false;
  if (ok)
    Print("saved %d %d %d", id, copy.width, copy.height);
  else
    Print("saved %d -1", id);
}

// The words of a command's argument text.
std::vector<std::string> Words(const std::string& text, size_t max_words) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size() && words.size() + 1 < max_words) {
    size_t space = text.find(' ', pos);
    if (space == std::string::npos)
      break;
    words.push_back(text.substr(pos, space - pos));
    pos = space + 1;
  }
  if (pos < text.size())
    words.push_back(text.substr(pos));
  return words;
}

// Text for an element's body (the host sees only the exported interface,
// not the library's XML printer).
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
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
  SetVNCCallback(&OnVNCEvent, &OnFrame);
  SetFileCallback(&OnFileState, &OnFileProgress);
  SetRemoteFileCallback(&OnRemoteFile, &OnRemoteFileNotify);
#if defined(RKHOST_CLIENT_OBJECT)
  // No exported call registers it: the host sets it itself.
  g_lpFuncOnStreamProxyCallback = &OnStreamProxy;
#endif
  Print("init %d", Init(2));
  auto login = [&] {
    Print("login %d", Login(args[0].c_str(), args[1].c_str(), args[2].c_str(),
                            args[3].c_str(), args[4].c_str(), port));
  };
  srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  g_relogin.Start(login);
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
    } else if (cmd == "ftpopen") {
      std::vector<std::string> w = Words(rest, 2);
      Print("ftpopen %d",
            InitRemoteFileManager(w.empty() ? "" : w[0].c_str(),
                                  w.size() > 1 ? w[1].c_str() : ""));
    } else if (cmd == "httprate") {
      g_http_rate = atol(rest.c_str());
      Print("httprate %ld", g_http_rate.load());
    } else if (cmd == "httpget" || cmd == "httpput") {
      std::vector<std::string> w = Words(rest, 2);
      if (w.size() < 2) {
        Print("%s -1", cmd.c_str());
      } else {
        // On a thread of its own: the host keeps taking commands meanwhile.
        probes.emplace_back([cmd, w] {
          Print("%s %ld", cmd.c_str(),
                HttpTransfer(cmd == "httpput", w[0], w[1]));
        });
      }
    } else if (cmd == "ftpclose") {
      Print("ftpclose %d", UninitRemoteFileManager(atoi(rest.c_str())));
    } else if (cmd == "ftpreq") {
      std::vector<std::string> w = Words(rest, 3);
      static int next_request = 1;
      std::string text =
          "<iq to=\"" + (w.empty() ? std::string() : w[0]) + "\" id=\"" +
          std::to_string(next_request++) +
          "\" type=\"set\"><query xmlns=\"rk:filemanager\"><request type=\"" +
          (w.size() > 1 ? w[1] : std::string()) + "\"><data>" +
          Escaped(w.size() > 2 ? w[2] : std::string()) +
          "</data></request></query></iq>";
      Print("ftpreq %d", SendXmppMessage(text.c_str()));
    } else if (cmd == "query") {
      size_t sep = rest.find(' ');
      std::string code = sep == std::string::npos ? "" : rest.substr(sep + 1);
      Print("query %d",
            QueryRemoteControl(rest.substr(0, sep).c_str(), code.c_str(),
                               false, 0, 0));
#if defined(RKHOST_CLIENT_OBJECT)
    } else if (cmd == "request") {
      // As the exported query does, with the default encoding and quality
      // and the tunnel mode.
      Print("request %d", g_lpJNIXmppClient == nullptr
                              ? -1
                              : g_lpJNIXmppClient->RequestRemoteControl(
                                    rest.c_str(), false, 0, 0, 0));
    } else if (cmd == "clock") {
      // Never removed: the library's threads read it until the process ends.
      static talk_base::FakeClock* clock = nullptr;
      if (clock == nullptr) {
        clock = new talk_base::FakeClock(talk_base::Time());
        talk_base::SetClockForTesting(clock);
      }
      clock->AdvanceTime(static_cast<uint32>(atol(rest.c_str())));
      Print("clock %u", static_cast<unsigned>(talk_base::Time()));
    } else if (cmd == "ftproot") {
      if (g_lpJNIXmppClient != nullptr)
        g_lpJNIXmppClient->SetMachineRoot(rest.c_str());
      Print("ftproot");
    } else if (cmd == "ftppipe") {
      std::vector<std::string> w = Words(rest, 4);
      w.resize(4);
      Print("ftppipe %d", g_lpJNIXmppClient == nullptr
                              ? -1
                              : g_lpJNIXmppClient->SessionPipeOperate(
                                    atoi(w[0].c_str()), w[1].c_str(),
                                    w[2].c_str(), w[3].c_str()));
    } else if (cmd == "offer" || cmd == "fileaccept" || cmd == "filerefuse" ||
               cmd == "fileterm") {
      // offer <id> <jid> <path>; fileaccept <id> <path>; filerefuse <id>;
      // fileterm <id>.
      std::vector<std::string> w =
          Words(rest, cmd == "offer" ? 3 : cmd == "fileaccept" ? 2 : 1);
      unsigned int id = w.empty() ? 0 : strtoul(w[0].c_str(), nullptr, 10);
      int result = -1;
      if (g_lpJNIXmppClient == nullptr)
        result = -1;
      else if (cmd == "offer")
        result = g_lpJNIXmppClient->SendLocalFile(
            id, w.size() > 1 ? w[1].c_str() : "", w.size() > 2 ? w[2].c_str() : "");
      else if (cmd == "fileaccept")
        result = g_lpJNIXmppClient->ResponseFileReqeust(
            id, 0, w.size() > 1 ? w[1].c_str() : "");
      else if (cmd == "filerefuse")
        result = g_lpJNIXmppClient->ResponseFileReqeust(id, 1, nullptr);
      else
        result = g_lpJNIXmppClient->TerminateFileTransfer(id, 0);
      Print("%s %d", cmd.c_str(), result);
    } else if (cmd == "proxy") {
      std::vector<std::string> w = Words(rest, 3);
      w.resize(3);
      if (w[1] == "-")
        w[1].clear();
      int id = g_lpJNIXmppClient == nullptr
                   ? -1
                   : g_lpJNIXmppClient->InitStreamProxyClient(
                         w[0].c_str(), w[1].c_str(), w[2].c_str());
      // The id is the task id the events carry, unsigned.
      if (id == -1)
        Print("proxy -1");
      else
        Print("proxy %u", static_cast<unsigned int>(id));
    } else if (cmd == "proxyclose") {
      Print("proxyclose %d",
            g_lpJNIXmppClient == nullptr
                ? -1
                : g_lpJNIXmppClient->UninitStreamProxyClient(
                      static_cast<unsigned int>(strtoul(rest.c_str(), nullptr, 10))));
    } else if (cmd == "shareopen" || cmd == "sharecmd" || cmd == "shareclose") {
      // shareopen <uid> <password>; sharecmd <peer> <password> <command>
      // [<parameter>]; shareclose <peer>: messages 51 to 53.
      std::vector<std::string> w = Words(rest, 4);
      w.resize(4);
      bool posted = false;
      if (g_lpJNIXmppClient != nullptr) {
        if (cmd == "shareopen")
          posted = g_lpJNIXmppClient->PostToLoginThread(
              51, new RemoteFtpData(0, w[0], w[1]));
        else if (cmd == "sharecmd")
          posted = g_lpJNIXmppClient->PostToLoginThread(
              52, new FileManagerData(0, w[0], w[1], w[2], w[3], ""));
        else
          posted = g_lpJNIXmppClient->PostToLoginThread(
              53, new RemoteFtpData(0, w[0], ""));
      }
      Print("%s %d", cmd.c_str(), posted ? 0 : -1);
#endif
    } else if (cmd == "invite") {
      Print("invite %d", InviteRemoteControl(rest.c_str()));
    } else if (cmd == "accept") {
      Print("accept %d", AcceptRemoteControl(atoi(rest.c_str())));
    } else if (cmd == "terminate") {
      std::vector<std::string> w = Words(rest, 2);
      Print("terminate %d",
            TerminateRemoteControl(atoi(w.empty() ? "0" : w[0].c_str()),
                                   w.size() > 1 ? atoi(w[1].c_str()) : 0));
    } else if (cmd == "setcode") {
      SetAuthCode(rest.c_str());
      Print("setcode");
    } else if (cmd == "vncport") {
      SetVNCSrvPort(atoi(rest.c_str()));
      Print("vncport");
    } else if (cmd == "connect") {
      std::vector<std::string> w = Words(rest, 2);
      Print("connect %d",
            rkvConnect(w.empty() ? "" : w[0].c_str(),
                       w.size() > 1 ? w[1].c_str() : "", 0, 0));
    } else if (cmd == "pointer") {
      std::vector<std::string> w = Words(rest, 4);
      if (w.size() == 4)
        Print("pointer %d",
              rkvSendPointerEvent(atoi(w[0].c_str()), atoi(w[1].c_str()),
                                  atoi(w[2].c_str()), atoi(w[3].c_str())));
      else
        Print("pointer -1");
    } else if (cmd == "key") {
      std::vector<std::string> w = Words(rest, 3);
      if (w.size() == 3)
        Print("key %d",
              rkvSendKeyEvent(atoi(w[0].c_str()),
                              static_cast<unsigned int>(
                                  strtoul(w[1].c_str(), nullptr, 0)),
                              atoi(w[2].c_str())));
      else
        Print("key -1");
    } else if (cmd == "clip") {
      std::vector<std::string> w = Words(rest, 2);
      Print("clip %d", rkvSendClipboardText(atoi(w.empty() ? "0" : w[0].c_str()),
                                            w.size() > 1 ? w[1].c_str() : ""));
    } else if (cmd == "save") {
      std::vector<std::string> w = Words(rest, 2);
      SaveFrame(atoi(w.empty() ? "0" : w[0].c_str()), w.size() > 1 ? w[1] : "");
    } else if (cmd == "frames") {
      int id = atoi(rest.c_str());
      std::lock_guard<std::mutex> lock(g_frame_lock);
      const Frame& f = g_frames[id];
      Print("frames %d %ld %d %d", id, f.count, f.width, f.height);
    } else if (cmd == "next") {
      std::vector<std::string> w = Words(rest, 2);
      int id = w.empty() ? 0 : atoi(w[0].c_str());
      long count;
      {
        std::unique_lock<std::mutex> lock(g_frame_lock);
        // A count the caller read earlier: a frame that came since is not
        // missed.
        long seen = w.size() > 1 ? atol(w[1].c_str()) : g_frames[id].count;
        bool came = g_frame_cv.wait_for(lock, std::chrono::milliseconds(5000), [&] {
          return g_frames[id].count != seen;
        });
        count = came ? g_frames[id].count : -1;
      }
      Print("next %d %ld", id, count);
    } else if (cmd == "logout") {
      g_relogin.Asked(true);
      auto start = std::chrono::steady_clock::now();
      int ret = Logout();
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start)
              .count());
      Print("logout %d %ld", ret, ms);
    } else if (cmd == "login") {
      g_relogin.Asked(false);
      login();
    } else if (cmd == "unint") {
      g_relogin.Asked(true);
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
  g_relogin.Asked(true);
  g_relogin.Stop();
  Logout();
  Unint();
  Print("bye");
  return 0;
}
