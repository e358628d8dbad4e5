#include "rkcore/src/rkcore/jni/vnc/vncclient.h"

#include <errno.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/base/common.h"
#include "talk/base/sigpipe.h"
#include "talk/base/timeutils.h"

namespace {

// The last clipboard text any server sent, shared by every viewer.
std::mutex g_cutTextLock;
std::string g_strRfbCutText;

// The client data tag under which a library client points at its viewer.
void* const kViewerTag = reinterpret_cast<void*>(1);

// The viewer whose thread is the calling thread, for the library's log lines.
thread_local VNCClient* t_lpLogViewer = nullptr;

void LogLine(bool isError, const char* format, va_list args) {
  char text[2048];
  vsnprintf(text, sizeof(text), format, args);
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
    text[--n] = '\0';
  if (t_lpLogViewer != nullptr)
    t_lpLogViewer->OnLibraryLog(text, isError);
  else
    g_vncClientManager.UpdateLog(text, isError);
}

void ClientLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(false, format, args);
  va_end(args);
}

void ClientErr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(true, format, args);
  va_end(args);
}

// Server message type 224: padding, a 32-bit big-endian length and the text.
rfbBool HandleRKMessage(rfbClient* client, rfbServerToClientMsg* message) {
  if (message->type != VNCClient::kRKMsgType ||
      rfbClientGetClientData(client, kViewerTag) == nullptr)
    return FALSE;
  uint8_t header[7];
  if (!ReadFromRFBServer(client, reinterpret_cast<char*>(header),
                         sizeof(header)))
    return FALSE;
  uint32_t length = (uint32_t(header[3]) << 24) | (uint32_t(header[4]) << 16) |
                    (uint32_t(header[5]) << 8) | uint32_t(header[6]);
  if (length > VNCClient::kMaxRKMsgLength) {
    // The server controls the length: never allocate it, skip the text.
    rfbClientLog("Discarding a server message 224 of %u bytes\n", length);
    char piece[65536];
    while (length > 0) {
      uint32_t n = std::min<uint32_t>(length, sizeof(piece));
      if (!ReadFromRFBServer(client, piece, n))
        return FALSE;
      length -= n;
    }
    return TRUE;
  }
  std::vector<char> text(length + 1, '\0');
  if (length > 0 && !ReadFromRFBServer(client, text.data(), length))
    return FALSE;
  VNCClient::ServerGotRKMsgProcStatic(client, text.data(),
                                      static_cast<int>(length));
  // The message that follows is handled on the viewer loop's next turn,
  // without waiting (the library has it buffered or the socket is readable).
  return TRUE;
}

int g_rkEncodings[] = {0};
rfbClientProtocolExtension g_rkExtension = {g_rkEncodings, nullptr,
                                            HandleRKMessage, nullptr,
                                            nullptr,       nullptr};

// The library's process-wide settings: its log functions and the type-224
// extension, installed once before the first viewer runs.
void InstallLibraryHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    rfbClientLog = ClientLog;
    rfbClientErr = ClientErr;
    rfbClientRegisterExtension(&g_rkExtension);
  });
}

// Whether the library may send an update request: the request bit of the
// messages the server takes. Cleared while connected, so that the library's
// own requests, which it writes from the viewer thread in the middle of
// handling a server message, never land inside input another thread is
// writing; the viewer sends every request itself under the send lock.
// Under the send lock.
void SetUpdateRequestAllowed(rfbClient* client, bool allowed) {
  uint8_t& byte =
      client->supportedMessages.client2server[rfbFramebufferUpdateRequest / 8];
  uint8_t bit = uint8_t(1u << (rfbFramebufferUpdateRequest % 8));
  if (allowed)
    byte = uint8_t(byte | bit);
  else
    byte = uint8_t(byte & ~bit);
}

// The library cannot decode Tight's JPEG rectangles into 8-bit pixels and
// drops the connection when a server sends one; asking for a JPEG quality
// level invites them, so the 8-bit qualities do not.
rfbBool JpegAllowed(const rfbPixelFormat& format) {
  return format.bitsPerPixel > 8 ? TRUE : FALSE;
}

// The library replaces the cursor mask of every new cursor shape without
// releasing the old one; nothing here draws the remote cursor.
void ForgetCursorMask(rfbClient* client, int, int, int, int, int) {
  free(client->rcMask);
  client->rcMask = nullptr;
}

}  // namespace

const char VNCClient::kTaskPassword[] = "530862";

VNCClient::VNCClient() : VNCClient(0) {}

VNCClient::VNCClient(RemoteTaskId id)
    : m_nClientID(id),
      m_nEncoding(0),
      m_nQuality(0),
      m_lpClient(nullptr),
      m_nServerScale(0),
      m_nRefs(1),
      m_thread(),
      m_bThreadJoinable(false),
      m_bThreadCreated(false),
      m_bRunning(false),
      m_bStopRequested(false),
      m_nState(0),
      m_bNoNotify(false),
      m_bFramePending(false),
      m_nLastVNCError(0),
      m_nFrameWidth(0),
      m_nFrameHeight(0),
      m_dirtyRect(0, 0, 0, 0),
      m_nLastDeliveryTick(0),
      m_bFormatChangePending(false),
      m_bRequestMark(false),
      m_bRecording(false),
      m_bSwitchDesktop(false),
      m_nCursorPending(-1),
      m_bUpdateHandled(false),
      m_lpSendClient(nullptr),
      m_nWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

VNCClient::~VNCClient() {
  m_bStopRequested = true;
  m_bRunning = false;
  WakeLoop();
  pthread_t thread;
  bool join = false;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_bThreadJoinable) {
      thread = m_thread;
      m_bThreadJoinable = false;
      join = true;
    }
  }
  if (join) {
    // The thread's own reference ends its work, so it may be the one that
    // deletes; it cannot wait for itself.
    if (pthread_equal(thread, pthread_self()))
      pthread_detach(thread);
    else
      pthread_join(thread, nullptr);
  }
  ReleaseFrameBuffers();
  if (m_nWakeFd >= 0)
    close(m_nWakeFd);
  g_vncClientManager.OnClientDestroyed(m_nClientID);
}

void VNCClient::WakeLoop() {
  if (m_nWakeFd < 0)
    return;
  uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can fail here.
  ssize_t written = write(m_nWakeFd, &one, sizeof(one));
  (void)written;
}

int VNCClient::WaitForServerOrWake(rfbClient* client, int timeoutMs) {
  // Without a socket of its own (a recording played back) or a wake-up
  // descriptor, the library's own short wait as before.
  if (client->sock < 0 || client->serverPort == -1 || m_nWakeFd < 0)
    return WaitForMessage(client, kFallbackWaitMicroseconds);
  pollfd fds[2] = {{client->sock, POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
  int n = poll(fds, 2, timeoutMs);
  if (n < 0)
    return errno == EINTR ? 0 : -1;
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    ssize_t got = read(m_nWakeFd, &count, sizeof(count));
    (void)got;
  }
  // A hang-up or error is read as a message, which then fails and ends the
  // loop as before.
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

void VNCClient::AddRef() { m_nRefs.fetch_add(1); }

void VNCClient::Release() {
  if (m_nRefs.fetch_sub(1) == 1)
    delete this;
}

void VNCClient::SetVNCConfig(JNI::eVNCEncoding encoding,
                             JNI::eVNCQuality quality) {
  m_nEncoding = encoding;
  m_nQuality = quality;
}

int VNCClient::InitVNCClient(const char* host, const char* password) {
  return InitVNCClient(host, password,
                       static_cast<JNI::eVNCEncoding>(m_nEncoding.load()),
                       static_cast<JNI::eVNCQuality>(m_nQuality.load()));
}

int VNCClient::InitVNCClient(const char* host, const char* password,
                             JNI::eVNCEncoding encoding,
                             JNI::eVNCQuality quality) {
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // The thread reads these once it runs; a running one keeps its own.
    if (!m_bThreadCreated) {
      m_strHost = host != nullptr ? host : "";
      m_strPassword = password != nullptr ? password : "";
    }
  }
  m_nEncoding = encoding;
  m_nQuality = quality;
  m_bStopRequested = false;
  return CreateVNCThread() < 0 ? -1 : 0;
}

int VNCClient::CreateVNCThread() {
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (m_bThreadCreated)
    return 1;
  if (m_bThreadJoinable) {
    // A thread that finished its work: collect it before the next one.
    pthread_join(m_thread, nullptr);
    m_bThreadJoinable = false;
  }
  AddRef();  // the thread's, given back as its last access
  m_bThreadCreated = true;
  int err = pthread_create(&m_thread, nullptr, &VNCClient::VNCThreadRun, this);
  if (err != 0) {
    m_bThreadCreated = false;
    m_nRefs.fetch_sub(1);
    printf("Unable to create pthread, error %d\n", err);
    return -1;
  }
  m_bThreadJoinable = true;
  return 0;
}

void* VNCClient::VNCThreadRun(void* self) {
  VNCClient* viewer = static_cast<VNCClient*>(self);
  viewer->VNCRun();
  viewer->VNCStop();
  viewer->Release();
  return nullptr;
}

void VNCClient::StopVNCClient(bool wait) {
  m_bStopRequested = true;
  m_bRunning = false;
  m_bNoNotify = wait;
  WakeLoop();
  {
    // A server that stops in the middle of a message would hold the viewer
    // thread in its read, and with it the stop and the process's exit.
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_nShutdownFd >= 0)
      shutdown(m_nShutdownFd, SHUT_RDWR);
  }
  if (!m_bThreadCreated) {
    g_vncClientManager.PostDeleteClient(m_nClientID);
    return;
  }
  if (!wait)
    return;
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_bThreadJoinable || pthread_equal(m_thread, pthread_self()))
      return;  // a thread cannot wait for itself: it ends by itself
    thread = m_thread;
    m_bThreadJoinable = false;
  }
  pthread_join(thread, nullptr);
  g_vncClientManager.PostDeleteClient(m_nClientID);
}

void VNCClient::ParseHostText(const std::string& text, std::string* host,
                              int* port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *host = text;
    *port = 5900;
    return;
  }
  *host = text.substr(0, colon);
  *port = atoi(text.c_str() + colon + 1);
}

const char* VNCClient::EncodingsString(JNI::eVNCEncoding encoding) {
  switch (encoding) {
    case JNI::E_VNC_ENCODING_HEXTILE:
      return "hextile";
    case JNI::E_VNC_ENCODING_ZRLE:
      return "zrle";
    case JNI::E_VNC_ENCODING_ZLIB:
      return "zlib";
    case JNI::E_VNC_ENCODING_RAW:
      return "raw";
    default:
      return "tight";
  }
}

void VNCClient::SwitchDesktopMessage(uint8_t out[6]) {
  out[0] = rfbSetSW;
  out[1] = 0;
  out[2] = 0;
  out[3] = 1;
  out[4] = 0;
  out[5] = 1;
}

VNCClient* VNCClient::FromClient(rfbClient* client) {
  return static_cast<VNCClient*>(rfbClientGetClientData(client, kViewerTag));
}

rfbClient* VNCClient::CreateClient() {
  rfbClient* client;
  switch (m_nQuality.load()) {
    case JNI::E_VNC_QUALITY_HIGH:
      client = rfbGetClient(8, 3, 4);
      break;
    case JNI::E_VNC_QUALITY_LOW:
      client = rfbGetClient(3, 2, 1);
      break;
    default:
      client = rfbGetClient(2, 4, 1);
      break;
  }
  if (client == nullptr)
    return nullptr;
  VNCPixelFormat::QualityFormat(
      static_cast<JNI::eVNCQuality>(m_nQuality.load()), &client->format,
      &client->appData.qualityLevel, &client->appData.compressLevel);
  client->appData.enableJPEG = JpegAllowed(client->format);
  return client;
}

bool VNCClient::OnViewerThread() const {
  return m_viewerThread.load() == std::this_thread::get_id();
}

void VNCClient::VNCRun() {
  m_viewerThread = std::this_thread::get_id();
  t_lpLogViewer = this;
  // The library writes with write(): a server that closes while it writes
  // must end this viewer, not the process.
  talk_base::BlockSigpipeOnThisThread();
  InstallLibraryHooks();
  {
    tamo::autolock lock(&m_mutex);
    ReleaseFrameBuffers();
  }
  OnVNCStateChange(JNI::E_VNC_STATE_THREAD_STARTED, -1, 0);
  rfbClient* client = CreateClient();
  if (client == nullptr) {
    OnVNCStateChange(JNI::E_VNC_STATE_ENDED, -1, -1);
    m_bThreadCreated = false;
    return;
  }
  m_lpClient = client;
  rfbClientSetClientData(client, kViewerTag, this);
  m_bRunning = true;

  std::string host;
  int port;
  ParseHostText(m_strHost, &host, &port);
  client->canHandleNewFBSize = TRUE;
  client->appData.encodingsString =
      EncodingsString(static_cast<JNI::eVNCEncoding>(m_nEncoding.load()));
  client->appData.useRemoteCursor = TRUE;
  client->appData.scaleSetting = m_nServerScale;
  client->listenPort = 5500;
  client->listen6Port = 5500;
  free(client->serverHost);  // the library's own default
  client->serverHost = strdup(host.c_str());
  client->serverPort = port;
  // A handshake cannot be shut down from outside (the library owns the
  // socket until it is connected): a silent server ends it after this.
  client->readTimeout = m_nReadTimeout;
  client->GetPassword = &VNCClient::GetPasswordStatic;
  client->MallocFrameBuffer = &VNCClient::MallocFrameBufferStatic;
  client->GotFrameBufferUpdate = &VNCClient::GotFrameBufferUpdateStatic;
  client->FinishedFrameBufferUpdate =
      &VNCClient::FinishedFrameBufferUpdateStatic;
  client->GotXCutText = &VNCClient::ViewerGotXCutTextProcStatic;
  client->GotCursorShape = &ForgetCursorMask;
  // Called after each rectangle with pixels, the last one right before the
  // library sends its own update request.
  client->SoftCursorUnlockScreen = &VNCClient::BeforeFrameBufferUpdateProcStatic;

  OnVNCStateChange(JNI::E_VNC_STATE_CONNECTING, 0, 0);
  if (!rfbInitClient(client, nullptr, nullptr)) {
    // The library has released the client.
    m_lpClient = nullptr;
    OnVNCStateChange(JNI::E_VNC_STATE_ENDED, -1, 0);
    m_bThreadCreated = false;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    // Connected, a stop shuts the socket down, and the tunnel's end closes
    // it: the session decides when it is over. A time-out here would end a
    // session whose path is down for longer (an outage mid-frame) though
    // the tunnel holds it and the frames come back with the path.
    client->readTimeout = 0;
    SetUpdateRequestAllowed(client, false);
    m_lpSendClient = client;
    m_nShutdownFd = dup(client->sock);
    // A stop that came during the handshake found nothing to shut down.
    if (m_bStopRequested && m_nShutdownFd >= 0)
      shutdown(m_nShutdownFd, SHUT_RDWR);
  }
  {
    tamo::autolock lock(&m_mutex);
    m_nLastDeliveryTick = talk_base::Time();
  }
  OnVNCStateChange(JNI::E_VNC_STATE_CONNECTED, 0, 0);

  RunMessageLoop(client);

  m_bRecording = false;
  ReleaseClient(client);
  {
    tamo::autolock lock(&m_mutex);
    ReleaseFrameBuffers();
  }
  OnVNCStateChange(JNI::E_VNC_STATE_ENDED, 0, 0);
  m_bThreadCreated = false;
}

void VNCClient::RunMessageLoop(rfbClient* client) {
  bool deliverable = false;
  while (m_bRunning && !m_bStopRequested) {
    // A message the library has read ahead is handled without waiting: the
    // socket would not wake the wait for it. A frame held back for the
    // millisecond of the last delivery goes out on the next one; otherwise
    // the loop sleeps until the server speaks or someone wakes it (stop,
    // quality, cursor, a frame asked for from outside).
    int ready = client->buffered > 0
                    ? 1
                    : WaitForServerOrWake(
                          client, deliverable ? 1 : kIdleWaitMilliseconds);
    if (ready < 0)
      break;
    if (ready > 0) {
      m_bUpdateHandled = false;
      m_bHandlingMessage = true;
      bool handled = HandleRFBServerMessage(client);
      m_bHandlingMessage = false;
      if (!handled)
        break;
    }
    ApplyPendingRequests(client, ready > 0 && m_bUpdateHandled);
    bool pending;
    {
      tamo::autolock lock(&m_mutex);
      pending = m_bFramePending && m_nFrameWidth > 0 && m_nFrameHeight > 0 &&
                m_frames.RGB() != nullptr;
    }
    if (pending)
      UpdateFrame();
    // Only a frame with changed pixels waits for the next millisecond; a
    // pending mark without them delivers nothing on any turn.
    tamo::autolock lock(&m_mutex);
    deliverable = m_bFramePending && !m_dirtyRect.isEmpty();
  }
}

void VNCClient::ReleaseClient(rfbClient* client) {
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_lpSendClient = nullptr;
    if (m_nShutdownFd >= 0)
      close(m_nShutdownFd);
    m_nShutdownFd = -1;
  }
  tamo::autolock lock(&m_mutex);
  m_frames.TakeBackFrom(client);
  // The library keeps the last cursor shape and does not release it.
  free(client->rcSource);
  client->rcSource = nullptr;
  free(client->rcMask);
  client->rcMask = nullptr;
  rfbClientCleanup(client);
  m_lpClient = nullptr;
}

void VNCClient::ReleaseFrameBuffers() {
  m_frames.Release();
  m_nFrameWidth = 0;
  m_nFrameHeight = 0;
}

bool VNCClient::MallocFrameBuffer(rfbClient* client) {
  ASSERT(OnViewerThread());
  int width, height;
  {
    tamo::autolock lock(&m_mutex);
    m_frames.TakeBackFrom(client);
    ReleaseFrameBuffers();
    width = client->width;
    height = client->height;
    if (!VNCFrameBuffers::SizeAllowed(width, height)) {
      rfbClientErr("Refusing a framebuffer of %dx%d\n", width, height);
      return false;
    }
    if (!m_frames.Allocate(width, height, client->format.bitsPerPixel))
      return false;
    m_nFrameWidth = width;
    m_nFrameHeight = height;
    client->frameBuffer = m_frames.Frame();
    DirtyWholeFrame();
  }
  if (m_bHandlingMessage) {
    // A new size from the server: the library would now ask for the whole
    // new frame itself; the viewer does, once the message is handled.
    HoldLibraryRequest(client);
    m_bFullRequestOwed = true;
  }
  OnVNCEvent(JNI::E_VNC_EVENT_FRAME_SIZE, m_nClientID, width, height);
  return client->frameBuffer != nullptr;
}

void VNCClient::DirtyWholeFrame() {
  m_dirtyRect.empty();
  m_dirtyRect.setWidth(m_nFrameWidth);
  m_dirtyRect.setHeight(m_nFrameHeight);
}

void VNCClient::GotFrameBufferUpdate(rfbClient*, int x, int y, int w,
                                     int h) {
  ASSERT(OnViewerThread());
  {
    tamo::autolock lock(&m_mutex);
    m_dirtyRect += _xRect(x, y, x + w, y + h);
    if (m_dirtyRect.width() > m_nFrameWidth ||
        m_dirtyRect.height() > m_nFrameHeight)
      DirtyWholeFrame();
  }
  UpdateFrame();
}

void VNCClient::UpdateFrame() {
  ASSERT(OnViewerThread());
  tamo::autolock lock(&m_mutex);
  if (!TakeDeliveryTick(!m_dirtyRect.isEmpty()))
    return;
  // A rectangle reaching past the frame is cut to it.
  _xRect area(std::max(m_dirtyRect.left, 0), std::max(m_dirtyRect.top, 0),
              std::min(m_dirtyRect.right, m_nFrameWidth.load()),
              std::min(m_dirtyRect.bottom, m_nFrameHeight.load()));
  if (area.right > area.left && area.bottom > area.top)
    VNCPixelFormat::ConvertRect(m_frames.Frame(), m_nFrameWidth,
                                m_lpClient->format, area, m_frames.RGB());
  OnVNCEvent(JNI::E_VNC_EVENT_FRAME, 0, 0, 0);
  m_dirtyRect.empty();
}

int VNCClient::UpdateFrame(int x, int y, int, int, int, int) {
  tamo::autolock lock(&m_mutex);
  if (TakeDeliveryTick(true))
    OnVNCEvent(JNI::E_VNC_EVENT_FRAME, x, y, 0);
  else
    WakeLoop();
  return 0;
}

bool VNCClient::TakeDeliveryTick(bool hasPixels) {
  uint32_t now = talk_base::Time();
  if (now == m_nLastDeliveryTick || m_lpClient == nullptr ||
      !m_frames.Allocated() || !hasPixels) {
    m_bFramePending = true;
    return false;
  }
  m_bFramePending = false;
  m_nLastDeliveryTick = now;
  return true;
}

void VNCClient::ApplyPendingRequests(rfbClient* client, bool updateHandled) {
  int cursor = m_nCursorPending.exchange(-1);
  if (cursor != -1) {
    std::lock_guard<std::mutex> lock(m_sendLock);
    client->appData.useRemoteCursor = cursor != 0 ? TRUE : FALSE;
    SetFormatAndEncodings(client);
  }
  // Right after an update no request is outstanding, the one moment the
  // pixel format may change: a pending quality change goes out then, its
  // full request after the new format, and that request also asks for the
  // whole new frame a new size in the update owes (asked for before the
  // change, it would come back in the old format and be read in the new).
  const bool switchDesktop = updateHandled && m_bSwitchDesktop;
  const bool changeFormat =
      updateHandled && !switchDesktop && m_bFormatChangePending;
  // The whole new frame is also this update's request: an incremental one
  // beside it would still be outstanding at the next update, where a
  // quality change may change the format.
  bool requested = false;
  if (m_bFullRequestOwed) {
    m_bFullRequestOwed = false;
    if (!changeFormat) {
      SendUpdateRequest(client, false);
      requested = true;
    }
  }
  if (!updateHandled)
    return;
  // Otherwise the request the library held back for this update.
  if (switchDesktop) {
    SendSW(client);
    if (!requested)
      SendUpdateRequest(client, true);
  } else if (changeFormat) {
    ChangeRFBQuality(client);
  } else if (!requested) {
    SendUpdateRequest(client, true);
  }
}

void VNCClient::HoldLibraryRequest(rfbClient* client) {
  ASSERT(OnViewerThread());
  // Only this thread changes the bit (the library too, when the server's
  // list of the messages it takes comes), so it reads it without the lock;
  // the lock is taken only to change it (the input senders read that byte),
  // so that input blocked in a write does not hold up the frame.
  if (!SupportsClient2Server(client, rfbFramebufferUpdateRequest))
    return;
  std::lock_guard<std::mutex> lock(m_sendLock);
  SetUpdateRequestAllowed(client, false);
}

bool VNCClient::SendUpdateRequest(rfbClient* client, bool incremental) {
  ASSERT(OnViewerThread());
  std::lock_guard<std::mutex> lock(m_sendLock);
  SetUpdateRequestAllowed(client, true);
  bool sent = incremental ? SendIncrementalFramebufferUpdateRequest(client)
                          : SendFramebufferUpdateRequest(
                                client, 0, 0, client->width, client->height,
                                FALSE);
  SetUpdateRequestAllowed(client, false);
  return sent;
}

int VNCClient::SendSW(rfbClient* client) {
  if (client == nullptr)
    return -1;
  uint8_t message[6];
  SwitchDesktopMessage(message);
  {
    std::lock_guard<std::mutex> lock(m_sendLock);
    WriteToRFBServer(client, reinterpret_cast<const char*>(message),
                     sizeof(message));
  }
  m_bSwitchDesktop = false;
  return 0;
}

void VNCClient::ChangeRFBQuality(rfbClient* client) {
  m_bFormatChangePending = false;
  if (client == nullptr)
    return;
  rfbPixelFormat format;
  VNCPixelFormat::QualityFormat(
      static_cast<JNI::eVNCQuality>(m_nQuality.load()), &format,
      &client->appData.qualityLevel, &client->appData.compressLevel);
  client->appData.enableJPEG = JpegAllowed(format);
  SetRFBFormat(client, format);
  RequestNewFrameBuffer(client);
}

bool VNCClient::SetRFBFormat(rfbClient* client, const rfbPixelFormat& format) {
  client->format = format;
  MallocFrameBuffer(client);
  std::lock_guard<std::mutex> lock(m_sendLock);
  return SetFormatAndEncodings(client);
}

bool VNCClient::RequestNewFrameBuffer(rfbClient* client) {
  m_bRequestMark = false;
  return SendUpdateRequest(client, false);
}

void VNCClient::OnVNCStateChange(int state, int first, int second) {
  m_nState = state;
  if (m_bNoNotify)
    return;
  if (state == JNI::E_VNC_STATE_PORT_READY && !m_bThreadCreated) {
    char host[64];
    snprintf(host, sizeof(host), "127.0.0.1:%d", second);
    InitVNCClient(host, kTaskPassword);
  } else if (state == JNI::E_VNC_STATE_ENDED) {
    if (ClientServices* services = g_vncClientManager.GetClientServices())
      services->DisconnectRemoteControl(m_nClientID, true);
    g_vncClientManager.PostDeleteClient(m_nClientID);
  } else if (state == JNI::E_VNC_STATE_TERMINATED) {
    InnerStopVNCClient();
  }
  if (g_lpFuncOnVNCEventCallback != nullptr)
    g_lpFuncOnVNCEventCallback(m_nClientID, JNI::E_VNC_EVENT_STATE, state,
                               &first, &second);
}

void VNCClient::OnVNCEvent(int event, int msg, int first, int second) {
  if (g_lpFuncOnVNCEventCallback == nullptr)
    return;
  if (event == JNI::E_VNC_EVENT_FRAME) {
    // Under the frame lock (UpdateFrame).
    if (!m_dirtyRect.isEmpty() && m_frames.RGB() != nullptr &&
        g_lpFuncOnVNCFrameUpdateCallback != nullptr)
      g_lpFuncOnVNCFrameUpdateCallback(m_nClientID, m_frames.RGB(),
                                       static_cast<int>(m_frames.RGBSize()),
                                       0, 0,
                                       m_nFrameWidth, m_nFrameHeight);
    return;
  }
  g_lpFuncOnVNCEventCallback(m_nClientID, event, msg, &first, &second);
}

void VNCClient::SetReadTimeout(unsigned seconds) {
  m_nReadTimeout = seconds;
}

int VNCClient::SendVNCPointerEvent(int x, int y, int buttonMask) {
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_lpSendClient == nullptr)
    return -1;
  talk_base::ScopedSigpipeBlock no_sigpipe;
  return SendPointerEvent(m_lpSendClient, x, y, buttonMask) ? 0 : -1;
}

int VNCClient::SendVNCKeyEvent(uint32_t key, bool down) {
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_lpSendClient == nullptr)
    return -101;
  if (key == 0xFFFFFFFFu)
    return -1;
  talk_base::ScopedSigpipeBlock no_sigpipe;
  return SendKeyEvent(m_lpSendClient, key, down ? TRUE : FALSE) ? 0 : -1;
}

int VNCClient::SendClipboardText(const char* text, int length) {
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_lpSendClient == nullptr)
    return -101;
  if (text == nullptr || length < 0)
    return -1;
  std::vector<char> copy(text, text + length);
  copy.push_back('\0');
  talk_base::ScopedSigpipeBlock no_sigpipe;
  return SendClientCutText(m_lpSendClient, copy.data(), length) ? 0 : -1;
}

bool VNCClient::SetRFBQuality(JNI::eVNCQuality quality) {
  if (quality != m_nQuality.load()) {
    m_nQuality = quality;
    m_bFormatChangePending = true;
    WakeLoop();
  }
  return true;
}

int VNCClient::ShowRemoteCursor(int show) {
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_lpSendClient == nullptr)
    return -1;
  m_nCursorPending = show == 1 ? 0 : 1;
  WakeLoop();
  return 0;
}

int VNCClient::GetVNCFrameWidth() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_lpSendClient != nullptr ? m_nFrameWidth.load() : -1;
}

int VNCClient::GetVNCFrameHeight() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_lpSendClient != nullptr ? m_nFrameHeight.load() : -1;
}

int VNCClient::GetScreenWidth() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_lpSendClient != nullptr ? m_lpSendClient->si.framebufferWidth : -1;
}

int VNCClient::GetScreenHeight() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  return m_lpSendClient != nullptr ? m_lpSendClient->si.framebufferHeight : -1;
}

int VNCClient::GetCutText(char* buffer, int& length) {
  std::lock_guard<std::mutex> lock(g_cutTextLock);
  int size = static_cast<int>(g_strRfbCutText.size());
  if (buffer != nullptr) {
    if (length <= size)
      return -1;
    memcpy(buffer, g_strRfbCutText.c_str(), size + 1);
  }
  length = size;
  return size;
}

int VNCClient::StartRecord(const char*) {
  if (m_bRecording)
    return 1;
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_lpSendClient == nullptr)
    return -10;
  m_bRecording = true;
  return 0;
}

void VNCClient::SetServerScale(int scale) {
  m_nServerScale = scale;
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_lpSendClient != nullptr)
    SendScaleSetting(m_lpSendClient, scale);
}

int VNCClient::GetServerPassword(char* buffer, int& length) {
  OnVNCStateChange(4, 0, 0);
  int size = static_cast<int>(m_strPassword.size());
  if (length <= size)
    return -10;
  memcpy(buffer, m_strPassword.c_str(), size + 1);
  length = size;
  return 0;
}

char* VNCClient::GetPassword(rfbClient*) {
  ASSERT(OnViewerThread());
  char buffer[128];
  int length = sizeof(buffer);
  // An empty password fails the same way as none, but the library would not
  // release it.
  if (GetServerPassword(buffer, length) != 0 || buffer[0] == '\0')
    return nullptr;
  return strdup(buffer);
}

int VNCClient::UpdateClipboard(const char*, int) {
  OnVNCEvent(JNI::E_VNC_EVENT_CLIPBOARD, 0, 0, 0);
  return 0;
}

void VNCClient::OnLibraryLog(const char* text, bool isError) {
  ASSERT(OnViewerThread());
  UpdateLog(text, isError);
  // The library logs the server's list of the messages it takes right after
  // reading it, before it reads on or sends its own update request at the
  // end of the update: the viewer's only chance to hold back the request the
  // list allowed when nothing with pixels follows it. The line is reported
  // first, as holding back may wait for input another thread is writing.
  if (m_bHandlingMessage && m_lpClient != nullptr)
    HoldLibraryRequest(m_lpClient);
}

int VNCClient::UpdateLog(const char* text, bool isError) {
  if (strstr(text, "VNC connection failed: Authentication failed") != nullptr)
    m_nLastVNCError = -2;
  g_vncClientManager.UpdateLog(text, isError);
  return 0;
}

char* VNCClient::GetPasswordStatic(rfbClient* client) {
  VNCClient* viewer = FromClient(client);
  return viewer != nullptr ? viewer->GetPassword(client) : nullptr;
}

int8_t VNCClient::MallocFrameBufferStatic(rfbClient* client) {
  VNCClient* viewer = FromClient(client);
  return viewer != nullptr && viewer->MallocFrameBuffer(client) ? TRUE : FALSE;
}

void VNCClient::GotFrameBufferUpdateStatic(rfbClient* client, int x, int y,
                                           int w, int h) {
  VNCClient* viewer = FromClient(client);
  if (viewer != nullptr)
    viewer->GotFrameBufferUpdate(client, x, y, w, h);
}

void VNCClient::BeforeFrameBufferUpdateProcStatic(rfbClient* client) {
  VNCClient* viewer = FromClient(client);
  if (viewer != nullptr && viewer->m_bHandlingMessage)
    viewer->HoldLibraryRequest(client);
}

void VNCClient::FinishedFrameBufferUpdateStatic(rfbClient* client) {
  VNCClient* viewer = FromClient(client);
  if (viewer == nullptr)
    return;
  viewer->m_bUpdateHandled = true;
  // Called where the library's own request would have gone out: held back
  // after each rectangle with pixels, at a new size and at the lines the
  // library logs about the server's list, it never does.
  ASSERT(!viewer->m_bHandlingMessage ||
         !SupportsClient2Server(client, rfbFramebufferUpdateRequest));
}

void VNCClient::ViewerGotXCutTextProcStatic(rfbClient* client,
                                            const char* text, int length) {
  if (text == nullptr || length <= 0)
    return;
  std::string copy(text, size_t(length));
  copy.resize(strlen(copy.c_str()));
  {
    std::lock_guard<std::mutex> lock(g_cutTextLock);
    if (copy == g_strRfbCutText)
      return;
    g_strRfbCutText = copy;
  }
  VNCClient* viewer = FromClient(client);
  if (viewer != nullptr)
    viewer->UpdateClipboard(copy.c_str(), static_cast<int>(copy.size()));
}

void VNCClient::ServerGotRKMsgProcStatic(rfbClient* client, const char*, int) {
  // The far side's text has no use here; finding the viewer is all.
  FromClient(client);
}
