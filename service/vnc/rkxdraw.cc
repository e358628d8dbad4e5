// Draws a known screen on an X display and dumps what the display holds, for
// the viewer's interoperability tests with X-based VNC servers; or keeps the
// screen changing, for measurements of frames per second.
//
//   rkxdraw SEED DUMPFILE
//   rkxdraw --animate FPS
//
// Fills the root window with a pattern made from SEED: solid blocks, stripes
// and a mosaic of single pixels, in the eight pure colours (every component 0
// or 255, which every pixel format reproduces exactly). Then reads the root
// window back and writes "W H\n" and W*H*3 bytes of RGB to DUMPFILE, and
// prints "drawn W H".
//
// With --animate: fills the screen as for SEED 0, then draws FPS frames per
// second (0: each frame as soon as the X server has taken the one before)
// until standard input ends. Frame n
// redraws the middle quarter of the screen with the pattern of seed n and
// writes n into the first 32 pixels of the top row, least significant bit
// first, white for 1 and black for 0 (eight rows tall), so that a viewer can
// tell the frames it saw apart. Prints "animating W H" once the first frame
// is on the screen.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned Shift(unsigned long mask) {
  unsigned s = 0;
  while (mask != 0 && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

unsigned long Pixel(const Visual* v, unsigned rgb) {
  unsigned long r = (rgb >> 16) & 1 ? v->red_mask : 0;
  unsigned long g = (rgb >> 8) & 1 ? v->green_mask : 0;
  unsigned long b = rgb & 1 ? v->blue_mask : 0;
  return r | g | b;
}

// 0x010101-style flags: which of red, green, blue are on.
unsigned Pattern(int x, int y, unsigned seed) {
  const unsigned colours[8] = {0x000000, 0x000001, 0x000100, 0x000101,
                               0x010000, 0x010001, 0x010100, 0x010101};
  if (y < 64) {  // solid blocks
    return colours[(unsigned(x / 48) + seed) % 8];
  }
  if (y < 128) {  // stripes
    return colours[(unsigned(x / 3) + unsigned(y / 5) * 3 + seed) % 8];
  }
  // mosaic: a small hash per pixel
  unsigned h = unsigned(x) * 73856093u ^ unsigned(y) * 19349663u ^
               seed * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return colours[h % 8];
}

// True once standard input has ended (or failed); never waits.
bool InputEnded() {
  pollfd p = {0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0)
    return false;
  char b[256];
  return read(0, b, sizeof(b)) <= 0;
}

int Animate(Display* d, Window root, Visual* visual, int depth, int w, int h,
            long fps) {
  const int bw = w / 2, bh = h / 2, bx = w / 4, by = h / 4;
  const int cw = w < 32 ? w : 32, ch = h < 8 ? h : 8;
  XImage* box = XCreateImage(d, visual, unsigned(depth), ZPixmap, 0, nullptr,
                             unsigned(bw), unsigned(bh), 32, 0);
  XImage* counter = XCreateImage(d, visual, unsigned(depth), ZPixmap, 0,
                                 nullptr, unsigned(cw), unsigned(ch), 32, 0);
  if (box == nullptr || counter == nullptr || bw <= 0 || bh <= 0) {
    fprintf(stderr, "screen too small\n");
    return 1;
  }
  box->data = static_cast<char*>(malloc(size_t(box->bytes_per_line) * bh));
  counter->data =
      static_cast<char*>(malloc(size_t(counter->bytes_per_line) * ch));
  GC gc = XCreateGC(d, root, 0, nullptr);
  const long period_ns = fps > 0 ? 1000000000L / fps : 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (unsigned n = 1; !InputEnded(); ++n) {
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x)
        XPutPixel(box, x, y, Pixel(visual, Pattern(x, y, n)));
    for (int x = 0; x < cw; ++x) {
      unsigned long p = Pixel(visual, (n >> x) & 1 ? 0x010101 : 0);
      for (int y = 0; y < ch; ++y)
        XPutPixel(counter, x, y, p);
    }
    XPutImage(d, root, gc, box, 0, 0, bx, by, unsigned(bw), unsigned(bh));
    XPutImage(d, root, gc, counter, 0, 0, 0, 0, unsigned(cw), unsigned(ch));
    XSync(d, False);
    if (n == 1) {
      printf("animating %d %d\n", w, h);
      fflush(stdout);
    }
    if (period_ns > 0) {
      next.tv_nsec += period_ns;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
  XDestroyImage(box);
  XDestroyImage(counter);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool animate = argc == 3 && strcmp(argv[1], "--animate") == 0;
  if (argc != 3) {
    fprintf(stderr, "usage: rkxdraw SEED DUMPFILE | rkxdraw --animate FPS\n");
    return 2;
  }
  unsigned seed = animate ? 0 : unsigned(strtoul(argv[1], nullptr, 10));
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  int w = DisplayWidth(d, screen);
  int h = DisplayHeight(d, screen);
  if (visual->c_class != TrueColor) {
    fprintf(stderr, "needs a true-colour visual\n");
    return 1;
  }
  XImage* image = XCreateImage(d, visual, unsigned(depth), ZPixmap, 0, nullptr,
                               unsigned(w), unsigned(h), 32, 0);
  image->data = static_cast<char*>(malloc(size_t(image->bytes_per_line) * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      XPutPixel(image, x, y, Pixel(visual, Pattern(x, y, seed)));
  GC gc = XCreateGC(d, root, 0, nullptr);
  XPutImage(d, root, gc, image, 0, 0, 0, 0, unsigned(w), unsigned(h));
  XSync(d, False);
  XDestroyImage(image);
  if (animate) {
    XFreeGC(d, gc);
    return Animate(d, root, visual, depth, w, h, strtol(argv[2], nullptr, 10));
  }

  XImage* got = XGetImage(d, root, 0, 0, unsigned(w), unsigned(h), AllPlanes,
                          ZPixmap);
  if (got == nullptr) {
    fprintf(stderr, "cannot read the screen back\n");
    return 1;
  }
  FILE* f = fopen(argv[2], "wb");
  if (f == nullptr) {
    perror(argv[2]);
    return 1;
  }
  fprintf(f, "%d %d\n", w, h);
  unsigned rs = Shift(visual->red_mask), gs = Shift(visual->green_mask),
           bs = Shift(visual->blue_mask);
  unsigned long rm = visual->red_mask >> rs, gm = visual->green_mask >> gs,
                bm = visual->blue_mask >> bs;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(got, x, y);
      unsigned char rgb[3] = {
          static_cast<unsigned char>(((p >> rs) & rm) * 255 / rm),
          static_cast<unsigned char>(((p >> gs) & gm) * 255 / gm),
          static_cast<unsigned char>(((p >> bs) & bm) * 255 / bm)};
      fwrite(rgb, 1, 3, f);
    }
  }
  fclose(f);
  XDestroyImage(got);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  printf("drawn %d %d\n", w, h);
  return 0;
}
