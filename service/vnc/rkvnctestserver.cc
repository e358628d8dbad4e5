// A small VNC server for the viewer's tests and benchmark, on libvncserver.
//
//   rkvnctestserver [--width W] [--height H] [--password P | --nopassword]
//                   [--animate]
//
// Listens on 127.0.0.1 at a port of the system's choice for RFB and at a
// second one for control, and prints "rfb PORT control PORT" as its first
// line. The screen is a deterministic pattern of eight pure colours (every
// component 0 or 255, so every pixel format reproduces it exactly) that moves
// with a frame counter; the counter is also written in the first 32 pixels
// of the top row, least significant bit first, white for 1 and black for 0.
//
// Control connection: one command per line, each answered by zero or more
// lines and a line "." (the binary "dump" answer excepted):
//   frame             next frame, whole screen changed; answers "frame N"
//   animate on|off    a new frame on every turn of the loop (heavy updates)
//   edge              new colours in the right column and bottom row only
//   rect X Y W H      new colours in that rectangle only
//   cut TEXT          sends TEXT as the server's clipboard
//   rk224 HEX         sends a message of type 224 whose text is HEX decoded
//   rk224len N        sends a message of type 224 with N bytes of text "x"
//   rk224then HEX     type 224 and, in the same write, a Bell message
//   resize W H        a new framebuffer size (same pattern)
//   clients           answers "clients N"
//   log               answers the events received so far, one per line:
//                     "ptr X Y MASK", "key SYM DOWN", "cut TEXT",
//                     "sw X Y", "format BPP DEPTH", "encoding E"
//   dump              answers "dump W H" and then W*H*3 bytes of RGB
//   quit              ends the program
// The program also ends when its standard input closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

rfbScreenInfoPtr g_screen = nullptr;
std::vector<char> g_framebuffer;
int g_width = 320;
int g_height = 200;
unsigned g_frame = 0;
unsigned g_salt = 0;  // changes the colours of edge and rect commands
std::vector<std::string> g_log;

const unsigned kColours[8] = {0x000000, 0x0000FF, 0x00FF00, 0x00FFFF,
                              0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};

// 0xRRGGBB of a pixel.
unsigned PatternPixel(int x, int y, unsigned frame, unsigned salt) {
  if (y == 0 && x < 32)
    return (frame >> x) & 1u ? 0xFFFFFFu : 0u;
  unsigned v = unsigned(x / 4) * 7u + unsigned(y / 3) * 13u + frame * 5u +
               salt * 3u + unsigned((x ^ y) & 1);
  return kColours[v % 8];
}

// The server's format: 32 bits, red lowest.
void PutPixel(int x, int y, unsigned rgb) {
  uint32_t v = ((rgb >> 16) & 0xFF) | (((rgb >> 8) & 0xFF) << 8) |
               ((rgb & 0xFF) << 16);
  memcpy(&g_framebuffer[(size_t(y) * g_width + x) * 4], &v, 4);
}

void Paint(int x0, int y0, int w, int h, unsigned salt) {
  for (int y = y0; y < y0 + h && y < g_height; ++y)
    for (int x = x0; x < x0 + w && x < g_width; ++x)
      PutPixel(x, y, PatternPixel(x, y, g_frame, salt));
  rfbMarkRectAsModified(g_screen, x0, y0, std::min(x0 + w, g_width),
                        std::min(y0 + h, g_height));
}

void NextFrame() {
  ++g_frame;
  Paint(0, 0, g_width, g_height, g_salt);
}

void OnPointer(int mask, int x, int y, rfbClientPtr) {
  g_log.push_back("ptr " + std::to_string(x) + " " + std::to_string(y) + " " +
                  std::to_string(mask));
}

void OnKey(rfbBool down, rfbKeySym key, rfbClientPtr) {
  g_log.push_back("key " + std::to_string(key) + " " +
                  std::to_string(down ? 1 : 0));
}

void OnCutText(char* text, int length, rfbClientPtr) {
  g_log.push_back("cut " + std::string(text, size_t(length)));
}

void OnSingleWindow(rfbClientPtr, int x, int y) {
  g_log.push_back("sw " + std::to_string(x) + " " + std::to_string(y));
}

// Called before every update the server sends: records format and encoding
// changes the client asked for.
struct Seen {
  int bpp = -1;
  int depth = -1;
  int encoding = -1;
};
std::vector<std::pair<rfbClientPtr, Seen>> g_seen;

void OnDisplay(rfbClientPtr cl) {
  Seen* seen = nullptr;
  for (auto& s : g_seen)
    if (s.first == cl)
      seen = &s.second;
  if (seen == nullptr) {
    g_seen.push_back({cl, Seen()});
    seen = &g_seen.back().second;
  }
  if (seen->bpp != cl->format.bitsPerPixel || seen->depth != cl->format.depth) {
    seen->bpp = cl->format.bitsPerPixel;
    seen->depth = cl->format.depth;
    g_log.push_back("format " + std::to_string(seen->bpp) + " " +
                    std::to_string(seen->depth));
  }
  if (seen->encoding != int(cl->preferredEncoding)) {
    seen->encoding = int(cl->preferredEncoding);
    g_log.push_back("encoding " + std::to_string(seen->encoding));
  }
}

void OnClientGone(rfbClientPtr cl) {
  for (auto it = g_seen.begin(); it != g_seen.end(); ++it) {
    if (it->first == cl) {
      g_seen.erase(it);
      break;
    }
  }
}

enum rfbNewClientAction OnNewClient(rfbClientPtr cl) {
  cl->clientGoneHook = OnClientGone;
  return RFB_CLIENT_ACCEPT;
}

void SendRaw(const std::string& bytes) {
  rfbClientIteratorPtr it = rfbGetClientIterator(g_screen);
  while (rfbClientPtr cl = rfbClientIteratorNext(it))
    rfbWriteExact(cl, bytes.data(), int(bytes.size()));
  rfbReleaseClientIterator(it);
}

std::string RK224(const std::string& text, uint32_t length) {
  std::string m(8, '\0');
  m[0] = char(224);
  m[4] = char(length >> 24);
  m[5] = char(length >> 16);
  m[6] = char(length >> 8);
  m[7] = char(length);
  return m + text;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

int ClientCount() {
  int n = 0;
  rfbClientIteratorPtr it = rfbGetClientIterator(g_screen);
  while (rfbClientIteratorNext(it))
    ++n;
  rfbReleaseClientIterator(it);
  return n;
}

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(fd, 16) != 0) {
    perror("listen");
    exit(1);
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}

bool g_animate = false;
bool g_quit = false;

std::string Handle(const std::string& line) {
  char word[32] = "";
  sscanf(line.c_str(), "%31s", word);
  std::string cmd = word;
  std::string rest = line.size() > cmd.size() + 1 ? line.substr(cmd.size() + 1)
                                                  : std::string();
  if (cmd == "frame") {
    NextFrame();
    return "frame " + std::to_string(g_frame) + "\n.\n";
  }
  if (cmd == "animate") {
    g_animate = rest == "on";
    return ".\n";
  }
  if (cmd == "edge") {
    ++g_salt;
    Paint(g_width - 1, 0, 1, g_height, g_salt);
    Paint(0, g_height - 1, g_width, 1, g_salt);
    return ".\n";
  }
  if (cmd == "rect") {
    int x = 0, y = 0, w = 0, h = 0;
    sscanf(rest.c_str(), "%d %d %d %d", &x, &y, &w, &h);
    ++g_salt;
    Paint(x, y, w, h, g_salt);
    return ".\n";
  }
  if (cmd == "cut") {
    std::vector<char> text(rest.begin(), rest.end());
    text.push_back('\0');
    rfbSendServerCutText(g_screen, text.data(), int(rest.size()));
    return ".\n";
  }
  if (cmd == "rk224") {
    std::string text = FromHex(rest);
    SendRaw(RK224(text, uint32_t(text.size())));
    return ".\n";
  }
  if (cmd == "rk224len") {
    uint32_t n = uint32_t(strtoul(rest.c_str(), nullptr, 10));
    SendRaw(RK224(std::string(n, 'x'), n));
    return ".\n";
  }
  if (cmd == "rk224then") {
    std::string text = FromHex(rest);
    SendRaw(RK224(text, uint32_t(text.size())) + std::string(1, char(rfbBell)));
    return ".\n";
  }
  if (cmd == "resize") {
    int w = 0, h = 0;
    sscanf(rest.c_str(), "%d %d", &w, &h);
    if (w > 0 && h > 0) {
      std::vector<char> fb(size_t(w) * h * 4);
      g_width = w;
      g_height = h;
      g_framebuffer.swap(fb);
      rfbNewFramebuffer(g_screen, g_framebuffer.data(), w, h, 8, 3, 4);
      g_screen->serverFormat.redShift = 0;
      g_screen->serverFormat.greenShift = 8;
      g_screen->serverFormat.blueShift = 16;
      NextFrame();
    }
    return ".\n";
  }
  if (cmd == "clients")
    return "clients " + std::to_string(ClientCount()) + "\n.\n";
  if (cmd == "log") {
    std::string out;
    for (const std::string& l : g_log)
      out += l + "\n";
    return out + ".\n";
  }
  if (cmd == "dump") {
    std::string out = "dump " + std::to_string(g_width) + " " +
                      std::to_string(g_height) + "\n";
    for (int i = 0; i < g_width * g_height; ++i) {
      uint32_t v;
      memcpy(&v, &g_framebuffer[size_t(i) * 4], 4);
      out.push_back(char(v & 0xFF));
      out.push_back(char((v >> 8) & 0xFF));
      out.push_back(char((v >> 16) & 0xFF));
    }
    return out;
  }
  if (cmd == "quit") {
    g_quit = true;
    return ".\n";
  }
  return "error unknown command\n.\n";
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string password = "530862";
  bool usePassword = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--width" && i + 1 < argc)
      g_width = atoi(argv[++i]);
    else if (a == "--height" && i + 1 < argc)
      g_height = atoi(argv[++i]);
    else if (a == "--password" && i + 1 < argc)
      password = argv[++i];
    else if (a == "--nopassword")
      usePassword = false;
    else if (a == "--animate")
      g_animate = true;
  }
  rfbLogEnable(0);
  int noArgs = 0;
  g_screen = rfbGetScreen(&noArgs, nullptr, g_width, g_height, 8, 3, 4);
  g_framebuffer.assign(size_t(g_width) * g_height * 4, 0);
  g_screen->frameBuffer = g_framebuffer.data();
  g_screen->serverFormat.redShift = 0;
  g_screen->serverFormat.greenShift = 8;
  g_screen->serverFormat.blueShift = 16;
  g_screen->desktopName = "rokva test";
  g_screen->alwaysShared = TRUE;
  g_screen->autoPort = FALSE;
  g_screen->port = 0;
  g_screen->ipv6port = 0;
  g_screen->httpPort = 0;
  g_screen->ptrAddEvent = OnPointer;
  g_screen->kbdAddEvent = OnKey;
  g_screen->setXCutText = OnCutText;
  g_screen->setSingleWindow = OnSingleWindow;
  g_screen->displayHook = OnDisplay;
  g_screen->newClientHook = OnNewClient;
  static char* passwords[2] = {nullptr, nullptr};
  if (usePassword) {
    passwords[0] = strdup(password.c_str());
    g_screen->authPasswdData = passwords;
    g_screen->passwordCheck = rfbCheckPasswordByList;
  }
  rfbInitServer(g_screen);
  NextFrame();

  int rfbPort = 0, controlPort = 0;
  int rfbFd = Listen(&rfbPort);
  int controlFd = Listen(&controlPort);
  printf("rfb %d control %d\n", rfbPort, controlPort);
  fflush(stdout);

  std::vector<int> controls;
  std::vector<std::string> pending;
  while (!g_quit) {
    std::vector<pollfd> fds = {{rfbFd, POLLIN, 0}, {controlFd, POLLIN, 0},
                               {0, POLLIN, 0}};
    for (int c : controls)
      fds.push_back({c, POLLIN, 0});
    const size_t polled = controls.size();
    poll(fds.data(), fds.size(), 0);
    if (fds[0].revents & POLLIN) {
      int s = accept(rfbFd, nullptr, nullptr);
      if (s >= 0)
        rfbNewClient(g_screen, s);
    }
    if (fds[1].revents & POLLIN) {
      int s = accept(controlFd, nullptr, nullptr);
      if (s >= 0) {
        controls.push_back(s);
        pending.push_back(std::string());
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char b[256];
      if (read(0, b, sizeof(b)) <= 0)
        break;
    }
    for (size_t i = 0; i < polled; ++i) {
      if (!(fds[3 + i].revents & (POLLIN | POLLHUP)))
        continue;
      char b[4096];
      ssize_t n = read(controls[i], b, sizeof(b));
      if (n <= 0) {
        close(controls[i]);
        controls[i] = -1;
        continue;
      }
      pending[i].append(b, size_t(n));
      size_t nl;
      while ((nl = pending[i].find('\n')) != std::string::npos) {
        std::string line = pending[i].substr(0, nl);
        pending[i].erase(0, nl + 1);
        WriteAll(controls[i], Handle(line));
      }
    }
    for (size_t i = controls.size(); i-- > 0;) {
      if (controls[i] < 0) {
        controls.erase(controls.begin() + long(i));
        pending.erase(pending.begin() + long(i));
      }
    }
    if (g_animate && ClientCount() > 0)
      NextFrame();
    rfbProcessEvents(g_screen, 1000);
  }
  rfbShutdownServer(g_screen, TRUE);
  return 0;
}
