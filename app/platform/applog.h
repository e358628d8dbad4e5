#pragma once

// The application's console log: one line per call on standard error, with a
// time stamp, as the desktop platform's console log writes it. Any thread.

namespace rkapp {

void AppLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rkapp
