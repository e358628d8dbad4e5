#include "app/platform/applog.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <string>

namespace rkapp {

void AppLog(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  // One fprintf per line keeps lines of different threads apart.
  fprintf(stderr, "%s.%03ld rokva: %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), line);
}

}  // namespace rkapp
