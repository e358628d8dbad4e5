/*
 * Test doubles for the VNC code. FakeClientServices stands in for the client services: it stores
 * the auth code as 32 characters, queues sent texts, counts sends and disconnects, and reports
 * signalling lag for a while after Backlog. ViewerRecorder puts static functions into the global
 * VNC event and frame callback pointers, and these reach the single recorder held in current_.
 * They record events and frames under its lock and wake the waiters. TestServer starts
 * rkvnctestserver and talks to it over a line-based control socket. ScriptedServer plays the
 * server side of RFB by hand: it does the handshake, parses client messages and keeps the client's
 * pixel format so that Pure and RawUpdate encode pixels to match.
 */
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/base/timeutils.h"
#include "testsupport/realpeer.h"

namespace vnctest {

// Exactly 32 characters are kept as given. Any other length is stored as its MD5_32, including a
// null code, which counts as the empty string.
void FakeClientServices::SetAuthCode(const char* code) {
  std::string text = code != nullptr ? code : "";
  std::lock_guard<std::mutex> l(lock_);
  code_ = text.size() == 32 ? text : MD5_32(text);
}

// Task ids come from the global VNC client manager, so the fake hands out the same numbers the
// real manager would.
int FakeClientServices::GenVNCTask() {
  return g_vncClientManager.QueryVNCClient();
}

void FakeClientServices::GetAuthCode(std::string& out) {
  std::lock_guard<std::mutex> l(lock_);
  out = code_;
}

// Forwards only while a request callback is installed; with none, the request is dropped.
void FakeClientServices::OnXmppRequest(unsigned int id, const char* uid,
                                       int type, void* p0, void* p1) {
  if (g_lpFuncOnRequestCallback != nullptr)
    g_lpFuncOnRequestCallback(id, uid, type, p0, p1);
}

// Element messages are only counted; TakeTexts returns only what came through the text overload.
int FakeClientServices::SendMessage(buzz::XmlElement*) {
  ++sent_;
  return 0;
}

int FakeClientServices::SendMessage(const char* text) {
  std::lock_guard<std::mutex> l(lock_);
  texts_.push_back(text != nullptr ? text : "");
  ++sent_;
  return 0;
}

// Swapping with an empty vector hands over every queued text and empties the queue, so each text
// is returned once.
std::vector<std::string> FakeClientServices::TakeTexts() {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<std::string> out;
  out.swap(texts_);
  return out;
}

int FakeClientServices::DisconnectRemoteControl(unsigned int, bool) {
  ++disconnects_;
  return 0;
}

// Stamps the current tick; SignallingLagged then answers true for its window after this call.
void FakeClientServices::Backlog() {
  behind_tick_ = talk_base::Time();
  behind_ = true;
}

// Example: after Backlog at tick T, SignallingLagged(500) is true before T+500 and false from then
// on; without any Backlog it is false.
bool FakeClientServices::SignallingLagged(int within_ms) {
  return behind_ && talk_base::TimeSince(behind_tick_) < within_ms;
}

// Static because the callbacks are plain functions that get no object, and this pointer is how
// they find the recorder.
ViewerRecorder* ViewerRecorder::current_ = nullptr;

// Set as the exported SetVNCCallback sets them.
ViewerRecorder::ViewerRecorder() {
  // current_ is set before the callbacks are installed, so a callback that fires at once finds the
  // recorder instead of returning early.
  current_ = this;
  g_lpFuncOnVNCEventCallback = &ViewerRecorder::OnEvent;
  g_lpFuncOnVNCFrameUpdateCallback = &ViewerRecorder::OnFrame;
}

// Unhooks both global callbacks and clears current_; a later callback returns early.
ViewerRecorder::~ViewerRecorder() {
  g_lpFuncOnVNCEventCallback = nullptr;
  g_lpFuncOnVNCFrameUpdateCallback = nullptr;
  current_ = nullptr;
}

// Records one Event per callback. p0 and p1 are read as int pointers, and a null pointer records
// 0.
void ViewerRecorder::OnEvent(int id, int event, int msg, void* p0, void* p1) {
  ViewerRecorder* r = current_;
  if (r == nullptr)
    return;
  Event e;
  e.id = id;
  e.event = event;
  e.msg = msg;
  // Controlled-side codes carry texts; the viewer's events carry ints.
  bool ints = !(event == 0 && msg >= 54 && msg <= 57);
  e.first = ints && p0 != nullptr ? *static_cast<int*>(p0) : 0;
  e.second = ints && p1 != nullptr ? *static_cast<int*>(p1) : 0;
  {
    std::lock_guard<std::mutex> l(r->lock);
    r->events_.push_back(e);
  }
  // Notified after the lock is released, so a waiter that wakes can take the lock at once.
  r->changed_.notify_all();
}

// A frame is kept only when it starts at 0,0 and size is width*height*3, that is a whole RGB24
// screen: 640x480 needs 921600 bytes. Any other frame only adds to bad_frames_ and leaves the last
// good frame in place.
void ViewerRecorder::OnFrame(int, void* rgb, int size, int x, int y, int width,
                             int height) {
  ViewerRecorder* r = current_;
  if (r == nullptr)
    return;
  {
    std::lock_guard<std::mutex> l(r->lock);
    ++r->frames_;
    if (size != width * height * 3 || x != 0 || y != 0) {
      ++r->bad_frames_;
    } else {
      const uint8_t* p = static_cast<const uint8_t*>(rgb);
      r->frame_.assign(p, p + size);
      r->width_ = width;
      r->height_ = height;
    }
  }
  r->changed_.notify_all();
}

bool ViewerRecorder::WaitUntil(const std::function<bool()>& done,
                               int timeout_ms) {
  // Woken by every callback; also looks again every 10 ms for conditions no
  // callback announces (a viewer deleted by the manager's thread).
  std::unique_lock<std::mutex> l(lock);
  // wait_for with a predicate checks done before it sleeps and on each wake, so a condition that
  // is already true returns at once. Time passes in 10 ms steps: a timeout of 25 gives steps at 0,
  // 10 and 20, then one last check under the lock.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (changed_.wait_for(l, std::chrono::milliseconds(10), done))
      return true;
  }
  return done();
}

// Matches any state event ever recorded for id, even if a later state followed it.
bool ViewerRecorder::WaitForState(int id, int state, int timeout_ms) {
  return WaitUntil(
      [&] {
        for (const Event& e : events_)
          if (e.id == id && e.event == 0 && e.msg == state)
            return true;
        return false;
      },
      timeout_ms);
}

// match runs with the lock held and gets the last good frame, so it must not call the recorder's
// locking accessors.
bool ViewerRecorder::WaitForFrame(
    const std::function<bool(const std::vector<uint8_t>&, int, int)>& match,
    int timeout_ms) {
  return WaitUntil(
      [&] { return frames_ > 0 && match(frame_, width_, height_); },
      timeout_ms);
}

std::vector<Event> ViewerRecorder::events() {
  std::lock_guard<std::mutex> l(lock);
  return events_;
}

// The state codes of id, in the order they arrived.
std::vector<int> ViewerRecorder::states(int id) {
  std::lock_guard<std::mutex> l(lock);
  std::vector<int> out;
  for (const Event& e : events_)
    if (e.id == id && e.event == 0)
      out.push_back(e.msg);
  return out;
}

int ViewerRecorder::frames() {
  std::lock_guard<std::mutex> l(lock);
  return frames_;
}

std::vector<uint8_t> ViewerRecorder::last_frame(int* width, int* height) {
  std::lock_guard<std::mutex> l(lock);
  *width = width_;
  *height = height_;
  return frame_;
}

int ViewerRecorder::count(int event) {
  std::lock_guard<std::mutex> l(lock);
  int n = 0;
  for (const Event& e : events_)
    if (e.event == event)
      ++n;
  return n;
}

// Reads the first byte of each of the first 32 pixels of row 0, and each nonzero byte sets bit x.
// For example, nonzero pixels 0 and 2 give 5. A width under 32 leaves the higher bits 0.
unsigned FrameCounter(const std::vector<uint8_t>& rgb, int width) {
  unsigned n = 0;
  for (int x = 0; x < 32 && x < width; ++x)
    if (rgb[size_t(x) * 3] != 0)
      n |= 1u << x;
  return n;
}

using rktest::ConnectLoopback;
using rktest::WaitReadable;

// The server's first line must be "rfb <port> control <port>". Both numbers have to parse before
// the control port is connected, and the destructor closes that socket.
bool TestServer::Start(const std::vector<std::string>& args) {
  std::string path = rktest::BinaryDir() + "/service/vnc/rkvnctestserver";
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!process_.Start(argv))
    return false;
  std::string line = process_.ReadLine(kPatienceMs);
  int control = 0;
  if (sscanf(line.c_str(), "rfb %d control %d", &rfb_port_, &control) != 2)
    return false;
  control_ = ConnectLoopback(control);
  return control_ >= 0;
}

TestServer::~TestServer() {
  if (control_ >= 0)
    close(control_);
}

// Lines come from buffer_ first, so bytes read past a newline are kept for the next call. Fails on
// a timeout, end of file or read error; the turn cap bounds the loop.
bool TestServer::ReadLine(std::string* line) {
  for (int turns = 0; turns < 100000; ++turns) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (!WaitReadable(control_, kPatienceMs))
      return false;
    char b[65536];
    ssize_t n = read(control_, b, sizeof(b));
    if (n <= 0)
      return false;
    buffer_.append(b, size_t(n));
  }
  return false;
}

// An answer ends with a line holding only ".". A failed write returns an empty list; a read
// failure returns the lines that came before it.
std::vector<std::string> TestServer::Command(const std::string& line) {
  std::vector<std::string> out;
  std::string l = line + "\n";
  if (control_ < 0 || write(control_, l.data(), l.size()) != ssize_t(l.size()))
    return out;
  std::string answer;
  while (ReadLine(&answer) && answer != ".")
    out.push_back(answer);
  return out;
}

// The header "dump W H" is followed by W*H*3 raw bytes. Bytes that ReadLine already buffered count
// towards them, and any bytes beyond them stay in buffer_ for the next read.
bool TestServer::Dump(std::vector<uint8_t>* rgb, int* width, int* height) {
  std::string l = "dump\n";
  if (write(control_, l.data(), l.size()) != ssize_t(l.size()))
    return false;
  std::string head;
  if (!ReadLine(&head) || sscanf(head.c_str(), "dump %d %d", width, height) != 2)
    return false;
  // Example: 800x600 needs 1440000 bytes.
  size_t want = size_t(*width) * size_t(*height) * 3;
  while (buffer_.size() < want) {
    if (!WaitReadable(control_, kPatienceMs))
      return false;
    char b[65536];
    ssize_t n = read(control_, b, sizeof(b));
    if (n <= 0)
      return false;
    buffer_.append(b, size_t(n));
  }
  rgb->assign(buffer_.begin(), buffer_.begin() + long(want));
  buffer_.erase(0, want);
  return true;
}

// Big-endian, which is RFB's byte order: U16(0x1234) gives the bytes 0x12 then 0x34. Only the low
// 16 bits of v are used.
std::string U16(unsigned v) {
  std::string s(2, '\0');
  s[0] = char((v >> 8) & 0xFF);
  s[1] = char(v & 0xFF);
  return s;
}

// U32(0x01020304) gives the bytes 01 02 03 04.
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }

ScriptedServer::ScriptedServer() {}

ScriptedServer::~ScriptedServer() { CloseClient(); }

// Setting the socket to -1 makes a second call do nothing, which the destructor relies on.
void ScriptedServer::CloseClient() {
  if (client_ >= 0)
    close(client_);
  client_ = -1;
}

// Loops because read may return fewer bytes than asked for. The timeout applies to each wait, not
// to the whole read.
bool ScriptedServer::ReadExact(char* out, size_t n, int timeout_ms) {
  size_t done = 0;
  while (done < n) {
    if (!WaitReadable(client_, timeout_ms))
      return false;
    ssize_t r = read(client_, out + done, n - done);
    if (r <= 0)
      return false;
    done += size_t(r);
  }
  return true;
}

// A length of 0 succeeds without touching the socket.
bool ScriptedServer::ReadBytes(size_t n, std::string* out, int timeout_ms) {
  out->assign(n, '\0');
  return n == 0 || ReadExact(&(*out)[0], n, timeout_ms);
}

// MSG_NOSIGNAL makes a closed peer return an error here instead of raising SIGPIPE.
bool ScriptedServer::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(client_, bytes.data() + done, bytes.size() - done,
                     MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}

// Accepts without any handshake, for tests that write the protocol themselves.
bool ScriptedServer::AcceptOnly(int timeout_ms) {
  if (!WaitReadable(listener_.fd(), timeout_ms))
    return false;
  client_ = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  return client_ >= 0;
}

bool ScriptedServer::Accept(int width, int height, int timeout_ms) {
  if (!WaitReadable(listener_.fd(), timeout_ms))
    return false;
  // Accepted here rather than by the listener: CloseClient closes it.
  client_ = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (client_ < 0)
    return false;
  char version[12];
  char one;
  // The steps: the server version goes out, then 12 bytes of client version are read without
  // checking them; one security type is offered and the client must pick 1; SecurityResult 0 is
  // sent; the one-byte ClientInit is read; ServerInit goes last.
  if (!Send("RFB 003.008\n") || !ReadExact(version, 12, timeout_ms))
    return false;
  // One security type: none.
  if (!Send(std::string("\x01\x01", 2)) || !ReadExact(&one, 1, timeout_ms) ||
      one != 1)
    return false;
  if (!Send(U32(0)) || !ReadExact(&one, 1, timeout_ms))  // ClientInit
    return false;
  // ServerInit: width, height, 16 bytes of pixel format, then the name's length and the name.
  std::string init = U16(unsigned(width)) + U16(unsigned(height));
  // 32 bpp, depth 24, little-endian, true colour, maxima 255, shifts 0 8 16.
  init += std::string("\x20\x18\x00\x01", 4) + U16(255) + U16(255) + U16(255) +
          std::string("\x00\x08\x10\x00\x00\x00", 6);
  std::string name = "scripted";
  init += U32(uint32_t(name.size())) + name;
  return Send(init);
}

// Reads one message: the type byte, then the rest of the fixed length from the table, which
// includes the type. SetEncodings then adds 4 bytes per encoding, counted in bytes 2-3, and
// ClientCutText adds the length held in bytes 4-7. For example, a SetEncodings with count 3 is 4 +
// 12 = 16 bytes. An unknown type fails once that one byte has been read.
bool ScriptedServer::Read(ClientMessage* message, int timeout_ms) {
  char type;
  if (!ReadExact(&type, 1, timeout_ms))
    return false;
  message->type = uint8_t(type);
  message->bytes.assign(1, type);
  size_t fixed;
  switch (message->type) {
    case 0: fixed = 20; break;   // SetPixelFormat
    case 2: fixed = 4; break;    // SetEncodings
    case 3: fixed = 10; break;   // FramebufferUpdateRequest
    case 4: fixed = 8; break;    // KeyEvent
    case 5: fixed = 6; break;    // PointerEvent
    case 6: fixed = 8; break;    // ClientCutText
    case 8: fixed = 4; break;    // SetScale
    case 10: fixed = 6; break;   // switch desktop
    default: return false;
  }
  std::string rest(fixed - 1, '\0');
  if (!ReadExact(&rest[0], rest.size(), timeout_ms))
    return false;
  message->bytes += rest;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(message->bytes.data());
  size_t extra = 0;
  if (message->type == 2)
    extra = size_t((b[2] << 8) | b[3]) * 4;
  if (message->type == 6)
    extra = (size_t(b[4]) << 24) | (size_t(b[5]) << 16) | (size_t(b[6]) << 8) |
            b[7];
  if (extra > 0) {
    std::string more(extra, '\0');
    if (!ReadExact(&more[0], extra, timeout_ms))
      return false;
    message->bytes += more;
  }
  // SetPixelFormat replaces the stored format, so later Pure and RawUpdate encode pixels the way
  // the client asked.
  if (message->type == 0) {
    b = reinterpret_cast<const uint8_t*>(message->bytes.data());
    bpp = b[4];
    red_max = (b[8] << 8) | b[9];
    green_max = (b[10] << 8) | b[11];
    blue_max = (b[12] << 8) | b[13];
    red_shift = b[14];
    green_shift = b[15];
    blue_shift = b[16];
  }
  return true;
}

// Reads up to 1000 messages looking for type, and copies the others into skipped when it is given.
// Any read failure ends the search.
bool ScriptedServer::ReadUntil(int type, ClientMessage* message,
                               std::vector<ClientMessage>* skipped,
                               int timeout_ms) {
  for (int i = 0; i < 1000; ++i) {
    if (!Read(message, timeout_ms))
      return false;
    if (message->type == type)
      return true;
    if (skipped != nullptr)
      skipped->push_back(*message);
  }
  return false;
}

// True when nothing arrives within timeout_ms.
bool ScriptedServer::Quiet(int timeout_ms) {
  return !WaitReadable(client_, timeout_ms);
}

// Any nonzero byte of a primary gives that channel at full intensity. With red_max 255 and
// red_shift 16, Pure(0x800000) gives 0xFF0000.
uint32_t ScriptedServer::Pure(unsigned rgb) const {
  uint32_t v = 0;
  if (rgb & 0xFF0000)
    v |= uint32_t(red_max) << red_shift;
  if (rgb & 0x00FF00)
    v |= uint32_t(green_max) << green_shift;
  if (rgb & 0x0000FF)
    v |= uint32_t(blue_max) << blue_shift;
  return v;
}

// Builds a FramebufferUpdate: type, padding and rect count, then for each rect x, y, w, h and
// encoding 0, with pixels row by row in bpp/8 little-endian bytes. Each rect needs at least four
// ints. One 2x1 rect at 32 bpp makes 4 + 12 + 8 = 24 bytes.
std::string ScriptedServer::RawUpdate(
    const std::vector<std::vector<int>>& rects,
    const std::function<uint32_t(int, int)>& pixel) const {
  std::string m = std::string("\x00\x00", 2) + U16(unsigned(rects.size()));
  int bytes = bpp / 8;
  for (const std::vector<int>& r : rects) {
    m += U16(unsigned(r[0])) + U16(unsigned(r[1])) + U16(unsigned(r[2])) +
         U16(unsigned(r[3])) + U32(0);
    for (int y = r[1]; y < r[1] + r[3]; ++y) {
      for (int x = r[0]; x < r[0] + r[2]; ++x) {
        uint32_t v = pixel(x, y);
        for (int i = 0; i < bytes; ++i)  // little-endian
          m.push_back(char((v >> (8 * i)) & 0xFF));
      }
    }
  }
  return m;
}

}  // namespace vnctest
