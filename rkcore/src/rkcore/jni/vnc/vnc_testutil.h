#pragma once
// Fixtures for the viewer's tests: a recorder of the viewer callbacks, the
// project's VNC test server (service/vnc) with its control connection, and a
// scripted RFB server on a raw socket that lets a test read every byte the
// viewer sends and send what it likes.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "talk/base/netpeer_testutil.h"
#include "testsupport/loopbacklistener.h"

namespace vnctest {

// The bound of every wait below for what is bound to happen: only a hung or
// broken run reaches it, also a sanitizer build on a machine with several
// times more work than cores.
const int kPatienceMs = 120000;

// The client object's services as the peer-work tests need them: task ids
// from the viewer manager (an idle viewer each, as the client object makes
// them), a code and a VNC server port set by the test, requests to the
// request callback; stanzas and disconnects are counted, not sent, and the
// stanza texts are kept for the test to read.
class FakeClientServices : public ClientServices {
 public:
  // Stored as the client object stores it: a digest unless 32 characters.
  void SetAuthCode(const char* code);
  void SetVNCSrvPort(int port) { port_ = port; }
  int sent() const { return sent_; }
  int disconnects() const { return disconnects_; }
  // The stanza texts sent since the last call, in order.
  std::vector<std::string> TakeTexts();

  int GenVNCTask() override;
  void GetAuthCode(std::string& out) override;
  int GetVNCSrvPort() override { return port_; }
  void OnXmppRequest(unsigned int id, const char* uid, int type, void* p0,
                     void* p1) override;
  int SendMessage(buzz::XmlElement* stanza) override;
  int SendMessage(const char* text) override;
  void OnXmppRemoteFile(unsigned int, const char*, int, const char*,
                        const char*) override {}
  int DisconnectRemoteControl(unsigned int id, bool async) override;
  // The sign-in connection is behind now (on the test clock), as a flood of
  // stanzas leaves it; SignallingLagged answers from the last such time.
  void Backlog();
  bool SignallingLagged(int within_ms) override;

 private:
  std::mutex lock_;
  std::string code_;
  std::vector<std::string> texts_;
  std::atomic<int> port_{0};
  std::atomic<int> sent_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<bool> behind_{false};
  std::atomic<uint32_t> behind_tick_{0};
};

// One viewer callback as recorded.
struct Event {
  int id;
  int event;
  int msg;
  int first;   // *p0 (0 when p0 is null)
  int second;  // *p1
};

// Installs the process-wide viewer callbacks for its lifetime and records
// what arrives, from any thread.
class ViewerRecorder {
 public:
  ViewerRecorder();
  ~ViewerRecorder();

  // Waits (bounded) until done() holds; done() runs under the recorder's lock
  // and must not call the recorder's other functions.
  bool WaitUntil(const std::function<bool()>& done, int timeout_ms = kPatienceMs);
  // Waits for a state report of the viewer (event 0 with msg state).
  bool WaitForState(int id, int state, int timeout_ms = kPatienceMs);
  // Waits for a delivered frame for which match(rgb, width, height) holds.
  bool WaitForFrame(
      const std::function<bool(const std::vector<uint8_t>&, int, int)>& match,
      int timeout_ms = kPatienceMs);

  std::vector<Event> events();
  std::vector<int> states(int id);
  int frames();
  std::vector<uint8_t> last_frame(int* width, int* height);
  int count(int event);

  std::mutex lock;  // guards everything below; WaitUntil's done() holds it
  std::vector<Event> events_;
  int frames_ = 0;
  std::vector<uint8_t> frame_;
  int width_ = 0;
  int height_ = 0;
  int bad_frames_ = 0;  // size != width*height*3 or x, y not 0

 private:
  std::condition_variable changed_;
  static void OnEvent(int id, int event, int msg, void* p0, void* p1);
  static void OnFrame(int id, void* rgb, int size, int x, int y, int width,
                      int height);
  static ViewerRecorder* current_;
};

// The frame counter the test server writes into the top row.
unsigned FrameCounter(const std::vector<uint8_t>& rgb, int width);

// The project's VNC test server, stopped with the object.
class TestServer {
 public:
  // False (with a message added) when it did not come up.
  bool Start(const std::vector<std::string>& args = {});
  int rfb_port() const { return rfb_port_; }
  // One command; the answer's lines without the final ".".
  std::vector<std::string> Command(const std::string& line);
  // The server's screen as RGB.
  bool Dump(std::vector<uint8_t>* rgb, int* width, int* height);
  ~TestServer();

 private:
  bool ReadLine(std::string* line);
  talk_base::PeerProcess process_;
  int rfb_port_ = 0;
  int control_ = -1;
  std::string buffer_;
};

// One client message as the scripted server read it.
struct ClientMessage {
  int type = -1;
  std::string bytes;  // the whole message, type byte included
};

// A scripted RFB 3.8 server without authentication on 127.0.0.1, driven from
// the test's thread with bounded waits.
class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  int port() const { return listener_.port(); }
  // Accepts the viewer and runs the handshake up to ServerInit (32 bits per
  // pixel, red lowest). False on time-out or a bad client.
  bool Accept(int width, int height, int timeout_ms = kPatienceMs);
  // Accepts the viewer and says nothing: a server that never speaks.
  bool AcceptOnly(int timeout_ms = kPatienceMs);
  // The next client message; false on time-out or close.
  bool Read(ClientMessage* message, int timeout_ms = kPatienceMs);
  // Reads until a message of that type (the others kept in *skipped).
  bool ReadUntil(int type, ClientMessage* message,
                 std::vector<ClientMessage>* skipped = nullptr,
                 int timeout_ms = kPatienceMs);
  // Exactly n bytes of the stream, whatever messages they hold.
  bool ReadBytes(size_t n, std::string* out, int timeout_ms = kPatienceMs);
  // True when nothing arrives within timeout_ms.
  bool Quiet(int timeout_ms);
  bool Send(const std::string& bytes);
  void CloseClient();

  // The client's current pixel format (from its SetPixelFormat messages).
  int bpp = 32;
  int red_max = 255, green_max = 255, blue_max = 255;
  int red_shift = 0, green_shift = 8, blue_shift = 16;

  // A FramebufferUpdate with raw rectangles whose pixels come from
  // pixel(x, y) as a value in the client's format.
  std::string RawUpdate(
      const std::vector<std::vector<int>>& rects,
      const std::function<uint32_t(int, int)>& pixel) const;
  // A value in the client's format for 0xRRGGBB with components 0 or 255.
  uint32_t Pure(unsigned rgb) const;

 private:
  bool ReadExact(char* out, size_t n, int timeout_ms);
  rktest::LoopbackListener listener_{4};
  int client_ = -1;
};

// Big-endian pieces of RFB messages.
std::string U16(unsigned v);
std::string U32(uint32_t v);

}  // namespace vnctest
