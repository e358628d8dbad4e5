// The Rokva desktop application. SIGTERM and SIGINT quit it the ordinary way,
// with the quit clean-up (sessions ended, signed out).
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/platform/applog.h"
#include "app/ui/appdelegate.h"
#include "app/ui/qtmainqueue.h"

namespace {

int g_signal_fds[2] = {-1, -1};
// The delegate, the manager and the bridge live to the end of the process:
// the library's threads may still report while it exits.
AppDelegate* g_delegate = nullptr;

void OnSignal(int) {
  char byte = 1;
  ssize_t ignored = write(g_signal_fds[0], &byte, 1);
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Rokva");
  InstallQtMainQueue();

  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) == 0) {
    auto* notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
      char byte;
      ssize_t ignored = read(g_signal_fds[1], &byte, 1);
      (void)ignored;
      rkapp::AppLog("quit requested");
      // exit, not quit: quitting would ask every window to close first, and
      // a remote-desktop window asks the user before it closes.
      QApplication::exit(0);
    });
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }

  g_delegate = new AppDelegate();
  g_delegate->applicationDidFinishLaunching();
  QObject::connect(&app, &QApplication::aboutToQuit, [] { g_delegate->applicationWillTerminate(); });
  int rc = QApplication::exec();
  rkapp::AppLog("exit %d", rc);
  // The sign-out asked at quit ends on the library's own threads, which call
  // back into the application (its log, its main queue, Qt) after this
  // returns: a return would destroy the application object and every static
  // under them. Nothing is left to persist here (settings and session
  // records are written when they change, and their stores are never
  // destroyed), so only the buffered output is flushed before the process
  // ends without that teardown.
  fflush(nullptr);
  _exit(rc);
}
