/*
 * Drives rkapp::MainQueue from Qt's event loop: each Pump runs the pending routines, then either
 * arms the single-shot timer for the next delay or queues another Pump when work is already due.
 */
#include "app/ui/qtmainqueue.h"

#include <QCoreApplication>
#include <QTimer>

#include "app/platform/mainqueue.h"

namespace {

QTimer* g_timer = nullptr;  // main thread

void Pump() {
  rkapp::MainQueue& q = rkapp::MainQueue::Get();
  q.RunPending();
  int64_t next = q.NextDelay();
  // The delay is capped at 2^30 ms to fit the timer's int; a negative delay schedules nothing,
  // leaving the waker to start the next Pump.
  if (next > 0)
    g_timer->start(static_cast<int>(std::min<int64_t>(next, 1 << 30)));
  else if (next == 0)
    QMetaObject::invokeMethod(qApp, [] { Pump(); }, Qt::QueuedConnection);
}

}  // namespace

void InstallQtMainQueue() {
  rkapp::MainQueue& q = rkapp::MainQueue::Get();
  q.SetMainThread();
  g_timer = new QTimer(qApp);
  g_timer->setSingleShot(true);
  QObject::connect(g_timer, &QTimer::timeout, [] { Pump(); });
  q.SetWaker([] { QMetaObject::invokeMethod(qApp, [] { Pump(); }, Qt::QueuedConnection); });
  QMetaObject::invokeMethod(qApp, [] { Pump(); }, Qt::QueuedConnection);
}
