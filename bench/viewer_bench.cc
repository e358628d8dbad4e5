// The RFB viewer against a plain libvncclient loop, measured in one run on
// the project's VNC test server with a screen that changes on every turn of
// the server's loop:
//
//   plain:  rfbGetClient + WaitForMessage/HandleRFBServerMessage, reading
//           the server's frame counter from the framebuffer after each
//           finished update (no conversion, no callback);
//   viewer: rkvConnect with the same encoding and pixel format, reading the
//           counter from the RGB frames delivered to the frame callback.
// Both count the distinct server frames they showed per second (the viewer
// may deliver one server frame in several calls, one per decoded rectangle).
//
// Prints both rates and their ratio, then the CPU share of a connected viewer
// whose server screen does not change.
//
//   viewer_bench [seconds]

#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rkcore/src/rkcore/export/rkcore.h"
#include "rkcore/src/rkcore/jni/vnc/vncclient.h"

namespace {

std::atomic<int> g_frames(0);     // distinct server frames seen
std::atomic<int> g_callbacks(0);  // frame callbacks
std::atomic<int> g_state(0);
unsigned g_lastCounter = ~0u;

void OnEvent(int, int event, int msg, void*, void*) {
  if (event == 0)
    g_state = msg;
}

// The test server's frame counter: the first 32 pixels of the top row, least
// significant bit first, white for 1.
void OnFrame(int, void* rgb, int, int, int, int, int) {
  ++g_callbacks;
  const uint8_t* p = static_cast<const uint8_t*>(rgb);
  unsigned counter = 0;
  for (int x = 0; x < 32; ++x)
    if (p[x * 3] != 0)
      counter |= 1u << x;
  if (counter != g_lastCounter) {
    g_lastCounter = counter;
    ++g_frames;
  }
}

double Now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int g_plainFrames = 0;
unsigned g_plainCounter = ~0u;
void PlainFinished(rfbClient* cl) {
  unsigned counter = 0;
  for (int x = 0; x < 32; ++x)  // one byte per pixel
    if (cl->frameBuffer[x] != 0)
      counter |= 1u << x;
  if (counter != g_plainCounter) {
    g_plainCounter = counter;
    ++g_plainFrames;
  }
}
char* PlainPassword(rfbClient*) { return strdup("530862"); }

// A plain client with the viewer's middle quality: 8-bit pixels, tight.
double PlainRate(int port, double seconds) {
  rfbClient* cl = rfbGetClient(2, 4, 1);
  rfbPixelFormat format;
  int q, c;
  VNCPixelFormat::QualityFormat(JNI::E_VNC_QUALITY_MIDDLE, &format, &q, &c);
  cl->format = format;
  cl->appData.qualityLevel = q;
  cl->appData.compressLevel = c;
  cl->appData.enableJPEG = FALSE;
  cl->appData.encodingsString = "tight";
  cl->appData.useRemoteCursor = TRUE;
  cl->canHandleNewFBSize = TRUE;
  cl->GetPassword = PlainPassword;
  cl->FinishedFrameBufferUpdate = PlainFinished;
  free(cl->serverHost);
  cl->serverHost = strdup("127.0.0.1");
  cl->serverPort = port;
  if (!rfbInitClient(cl, nullptr, nullptr)) {
    fprintf(stderr, "plain client could not connect\n");
    return 0;
  }
  g_plainFrames = 0;
  double start = Now(), end = start + seconds;
  while (Now() < end) {
    int n = cl->buffered > 0 ? 1 : WaitForMessage(cl, 500);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl)))
      break;
  }
  double rate = g_plainFrames / (Now() - start);
  free(cl->frameBuffer);
  cl->frameBuffer = nullptr;
  rfbClientCleanup(cl);
  return rate;
}

bool WaitState(int state, double seconds) {
  double end = Now() + seconds;
  while (Now() < end) {
    if (g_state == state)
      return true;
    usleep(1000);
  }
  return false;
}

int ControlConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return -1;
  return s;
}

void Command(int control, const char* line) {
  std::string l = std::string(line) + "\n";
  if (write(control, l.data(), l.size()) < 0)
    return;
  // Read up to the "." line.
  std::string got;
  char b[256];
  while (got.find(".\n") == std::string::npos) {
    ssize_t n = read(control, b, sizeof(b));
    if (n <= 0)
      return;
    got.append(b, size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  signal(SIGPIPE, SIG_IGN);
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/') + 1);
  std::string server = dir + "../service/vnc/rkvnctestserver";

  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0)
    return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    close(out[0]);
    close(in[1]);
    execl(server.c_str(), server.c_str(), "--width", "640", "--height", "480",
          "--animate", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  char line[128] = "";
  size_t got = 0;
  while (got < sizeof(line) - 1 && read(out[0], line + got, 1) == 1 &&
         line[got] != '\n')
    ++got;
  int port = 0, controlPort = 0;
  if (sscanf(line, "rfb %d control %d", &port, &controlPort) != 2) {
    fprintf(stderr, "the test server did not start (%s)\n", server.c_str());
    return 1;
  }
  int control = ControlConnect(controlPort);

  double plain = PlainRate(port, seconds);

  Init(0);
  SetVNCCallback(OnEvent, OnFrame);
  std::string host = "127.0.0.1:" + std::to_string(port);
  int id = rkvConnect(host.c_str(), "530862", 0, 2);
  double viewer = 0, callbacks = 0;
  if (id > 0 && WaitState(6, 10)) {
    g_frames = 0;
    g_callbacks = 0;
    double start = Now();
    usleep(useconds_t(seconds * 1e6));
    viewer = g_frames / (Now() - start);
    callbacks = g_callbacks / (Now() - start);
  }
  printf("frames per second, 640x480 changing every turn, tight, 8 bits:\n");
  printf("  plain libvncclient loop: %8.1f frames/s\n", plain);
  printf("  viewer (frame callback): %8.1f frames/s (%.1f calls/s)\n", viewer,
         callbacks);
  printf("  ratio viewer/plain:      %8.3f\n", plain > 0 ? viewer / plain : 0);

  // An idle connected viewer: the screen stops changing.
  Command(control, "animate off");
  // Frames already on their way are not idle time: let them land before the
  // measured window.
  usleep(500000);
  double cpu0 = CpuSeconds(), t0 = Now();
  usleep(useconds_t(seconds * 1e6));
  double share = (CpuSeconds() - cpu0) / (Now() - t0) * 100.0;
  printf("CPU of an idle connected viewer: %.2f %% of one core\n", share);

  rkvDisconnect(id);
  WaitState(7, 5);
  close(in[1]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  Unint();
  return 0;
}
