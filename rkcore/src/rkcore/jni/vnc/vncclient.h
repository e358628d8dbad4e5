#pragma once

// One RFB viewer: drives one libvncclient client on a thread of its own,
// converts the decoded framebuffer to 24-bit RGB and hands whole frames to the
// application's frame callback, reports states and events to its event
// callback, and sends the application's pointer, key and clipboard input.
// The pixel formats, the conversion and the frame's buffers are
// vncpixelformat.h's; this is the thread, the references and the library's
// glue.
//
// Ownership: reference-counted. The viewer manager holds one reference for
// every listed viewer, VNCClientManager::FindVNCClient hands one to its
// caller, and a running viewer thread holds one until its last access, so a
// viewer is never deleted while its thread or a caller still uses it. The
// last Release() deletes it; deletion waits for a viewer thread that is still
// running (after asking it to stop).
//
// Threads:
// - the viewer thread runs the library, its callbacks, frame conversion and
//   delivery, and reports states 2, 3, 4, 6 and 7 and events 1, 4 and 5;
// - the login thread relays the remote-control item's states
//   (OnVNCStateChange 1, 3, 5, 8, 9, 10), so InitVNCClient runs there;
// - the application's thread sends input, changes quality and stops;
// - the manager's thread deletes.
// The viewer thread's own work (the library's callbacks, frame conversion
// and delivery) checks with ASSERT that it runs there.
// Every write the viewer makes to the RFB socket takes the send lock, which
// also guards the published client pointer the input calls use; the frame
// lock serialises framebuffer reallocation and conversion. The frame
// callback runs on the viewer thread under the frame lock; it may call the
// viewer's size queries, which take neither lock.

#include <pthread.h>
#include <rfb/rfbclient.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotetaskid.h"
#include "rkcore/src/rkcore/jni/vnc/vncpixelformat.h"


class VNCClient : public tamo::lockable {
 public:
  // The password every task viewer presents to the far side's server.
  static const char kTaskPassword[];
  // Server message type that carries a text from the far side.
  static const int kRKMsgType = 224;
  // Longest text of a type-224 message that is read into memory; a longer
  // one is read and discarded in pieces (the connection stays up).
  static const uint32_t kMaxRKMsgLength = 1024 * 1024;
  // Seconds the library waits for the rest of the handshake from a server
  // that went silent in the middle of it. Once connected there is no such
  // limit: a stop or the tunnel's end ends a read.
  static const unsigned kReadTimeoutSeconds = 10;
  // The idle message loop's longest sleep: everything that needs the loop
  // sooner wakes it, so this only bounds a wake-up that was somehow lost.
  static const int kIdleWaitMilliseconds = 1000;
  // The library's wait where the loop cannot poll its own descriptors.
  static const int kFallbackWaitMicroseconds = 500;

  VNCClient();
  explicit VNCClient(RemoteTaskId id);

  void AddRef();
  // The last reference deletes the viewer.
  void Release();

  // Construction and start (login thread, or the caller of rkvConnect).
  void SetVNCConfig(JNI::eVNCEncoding encoding, JNI::eVNCQuality quality);
  int InitVNCClient(const char* host, const char* password);
  // Stores all four, clears a stop request and starts the viewer thread:
  // -1 when the thread could not start, else 0 (also when one existed).
  int InitVNCClient(const char* host, const char* password,
                    JNI::eVNCEncoding encoding, JNI::eVNCQuality quality);
  // 1 when a thread exists already, 0 started, -1 failed.
  int CreateVNCThread();

  // Stopping (any thread). With wait and a running thread: waits for it
  // (state reports suppressed), then asks the manager to delete the viewer.
  // Without a running thread: asks for the deletion. Otherwise the thread
  // ends within one loop turn and asks for the deletion itself (state 7).
  void StopVNCClient(bool wait);
  void InnerStopVNCClient() { StopVNCClient(false); }
  bool IsUserStop() const { return m_bStopRequested.load(); }

  // The seconds the library waits for the rest of the handshake from a
  // silent server (0: for ever), for a handshake that has not begun. Tests.
  void SetReadTimeout(unsigned seconds);

  // Input and queries (application's thread).
  // 0 sent; -1 not connected or not sent.
  int SendVNCPointerEvent(int x, int y, int buttonMask);
  // -101 not connected; -1 for key 0xFFFFFFFF or a failed send; 0 sent.
  int SendVNCKeyEvent(uint32_t key, bool down);
  // -101 not connected; -1 not sent; 0 sent.
  int SendClipboardText(const char* text, int length);
  // Stores a new quality; the change is applied after the next framebuffer
  // update the viewer thread handles. Always true.
  bool SetRFBQuality(JNI::eVNCQuality quality);
  // -1 not connected; else 0 and the viewer thread re-sends pixel format and
  // encodings with the library's remote cursor off (show 1) or on (any other
  // value) at its next loop turn.
  int ShowRemoteCursor(int show);
  // The frame size, or -1 when not connected.
  int GetVNCFrameWidth();
  int GetVNCFrameHeight();
  // The size in the server's initialisation message, or -1 when not
  // connected.
  int GetScreenWidth();
  int GetScreenHeight();
  RemoteTaskId GetClientID() const { return m_nClientID; }
  int GetLastVNCError() const { return m_nLastVNCError.load(); }
  // Copies the last clipboard text any server sent: its length, or -1 when
  // buffer and length leave no room for it and its NUL.
  int GetCutText(char* buffer, int& length);
  int StartRecord(const char* path);
  void StopRecord() { m_bRecording = false; }
  void SwitchDesktop() { m_bSwitchDesktop = true; }
  void SetServerScale(int scale);
  void QueryFrameBuffer(char*, int, int, int, int, int) {}

  // Reports.
  void OnVNCStateChange(int state, int first, int second);
  void OnVNCEvent(int event, int msg, int first, int second);
  // Reports state 4; -10 when length leaves no room for the password and its
  // NUL; else copies it, sets length to its length and answers 0.
  int GetServerPassword(char* buffer, int& length);
  // A heap copy (malloc) of the password, or null. Viewer thread (the
  // library asks for it during the handshake).
  char* GetPassword(rfbClient* client);
  int UpdateClipboard(const char* text, int length);
  int UpdateLog(const char* text, bool isError);
  // A line the library logged while this viewer's thread ran it: reported as
  // UpdateLog does; while a server message is handled, the library's own
  // update request is then held back. Viewer thread.
  void OnLibraryLog(const char* text, bool isError);
  int UpdateFrame(int x, int y, int w, int h, int, int);
  int GetViewerState() const { return m_nState.load(); }

  // "host" or "host:port" (decimal); without a port, 5900.
  static void ParseHostText(const std::string& text, std::string* host,
                            int* port);
  // The library's encodings string for an encoding.
  static const char* EncodingsString(JNI::eVNCEncoding encoding);
  // The six bytes of the switch-desktop client message.
  static void SwitchDesktopMessage(uint8_t out[6]);

  // The library's callbacks and the type-224 extension (viewer thread).
  static char* GetPasswordStatic(rfbClient* client);
  static int8_t MallocFrameBufferStatic(rfbClient* client);
  static void GotFrameBufferUpdateStatic(rfbClient* client, int x, int y,
                                         int w, int h);
  // After each rectangle with pixels, so also right before the library's own
  // update request after an update with pixels: keeps it from going out (the
  // viewer sends it under the send lock).
  static void BeforeFrameBufferUpdateProcStatic(rfbClient* client);
  static void FinishedFrameBufferUpdateStatic(rfbClient* client);
  static void ViewerGotXCutTextProcStatic(rfbClient* client, const char* text,
                                          int length);
  static void ServerGotRKMsgProcStatic(rfbClient* client, const char* text,
                                       int length);

 private:
  ~VNCClient();
  VNCClient(const VNCClient&) = delete;
  VNCClient& operator=(const VNCClient&) = delete;

  static void* VNCThreadRun(void* self);
  // True on the thread that runs (or last ran) this viewer's library.
  bool OnViewerThread() const;
  static VNCClient* FromClient(rfbClient* client);
  void VNCRun();
  void VNCStop() {}
  rfbClient* CreateClient();
  void RunMessageLoop(rfbClient* client);
  // Waits at most timeoutMs for the server's socket or the wake-up
  // descriptor: 1 the server spoke (or hung up), 0 time-out or woken, -1
  // the wait failed. Viewer thread.
  int WaitForServerOrWake(rfbClient* client, int timeoutMs);
  // Ends the viewer thread's current wait (any thread).
  void WakeLoop();
  void ReleaseClient(rfbClient* client);
  // Under the frame lock: releases both buffers; the frame has no size.
  void ReleaseFrameBuffers();
  bool MallocFrameBuffer(rfbClient* client);
  // Under the frame lock: the whole frame is to be converted.
  void DirtyWholeFrame();
  void GotFrameBufferUpdate(rfbClient* client, int x, int y, int w, int h);
  void UpdateFrame();
  // Under the frame lock: whether a frame may go out now (not twice in one
  // millisecond, and only with a client, both buffers and pixels to show);
  // if so the frame is no longer pending and this millisecond is taken,
  // else it is pending.
  bool TakeDeliveryTick(bool hasPixels);
  // Applies what the application asked for since the last turn: a remote
  // cursor switch at once, a switch-desktop or quality change only after a
  // framebuffer update was handled.
  void ApplyPendingRequests(rfbClient* client, bool updateHandled);
  int SendSW(rfbClient* client);
  void ChangeRFBQuality(rfbClient* client);
  bool SetRFBFormat(rfbClient* client, const rfbPixelFormat& format);
  bool RequestNewFrameBuffer(rfbClient* client);
  // An update request for the whole frame, incremental or not, under the
  // send lock (the only way one goes out once connected). Viewer thread.
  bool SendUpdateRequest(rfbClient* client, bool incremental);
  // Keeps the library from sending its own update request at its next
  // chance: the server's list of the messages it takes, which may come with
  // any update, allows it again. Viewer thread.
  void HoldLibraryRequest(rfbClient* client);

  const RemoteTaskId m_nClientID;
  std::string m_strHost;
  std::string m_strPassword;
  std::atomic<int> m_nEncoding;
  std::atomic<int> m_nQuality;
  // The viewer thread's client; only that thread uses it.
  rfbClient* m_lpClient;
  std::atomic<int> m_nServerScale;

  std::atomic<int> m_nRefs;

  // Guards the thread handle (not the thread's work).
  std::mutex m_threadLock;
  pthread_t m_thread;
  bool m_bThreadJoinable;
  // A viewer thread exists and has not finished its work.
  std::atomic<bool> m_bThreadCreated;
  // The viewer thread, set by itself when it starts.
  std::atomic<std::thread::id> m_viewerThread{};

  std::atomic<bool> m_bRunning;
  std::atomic<bool> m_bStopRequested;
  std::atomic<int> m_nState;
  std::atomic<bool> m_bNoNotify;
  bool m_bFramePending;
  std::atomic<int> m_nLastVNCError;

  // Under the frame lock, except the two sizes, which the application reads.
  std::atomic<int> m_nFrameWidth;
  std::atomic<int> m_nFrameHeight;
  VNCFrameBuffers m_frames;
  _xRect m_dirtyRect;
  uint32_t m_nLastDeliveryTick;

  std::atomic<bool> m_bFormatChangePending;
  bool m_bRequestMark;
  std::atomic<bool> m_bRecording;
  std::atomic<bool> m_bSwitchDesktop;
  // -1 none; else the remote-cursor setting to apply.
  std::atomic<int> m_nCursorPending;
  // Viewer thread only: the library is handling a server message; an update
  // was handled in it; the frame's size changed in it, so the whole new
  // frame is to be asked for.
  bool m_bHandlingMessage = false;
  bool m_bUpdateHandled;
  bool m_bFullRequestOwed = false;

  // The client the application's input goes to: set once the connection is
  // up, cleared before the client is released.
  std::mutex m_sendLock;
  rfbClient* m_lpSendClient;
  // Our own descriptor of the connected server socket (a dup), so that a
  // stop from another thread can shut the socket down and end a read the
  // viewer thread is blocked in; -1 when not connected. Under m_sendLock.
  int m_nShutdownFd = -1;
  // An eventfd that ends the message loop's wait (-1 when none could be
  // made: the loop then polls as the library waits). Made and closed with
  // the viewer; written from any thread.
  const int m_nWakeFd;
  // The handshake's: kReadTimeoutSeconds unless a test set another (0:
  // none).
  std::atomic<unsigned> m_nReadTimeout{kReadTimeoutSeconds};
};
