#pragma once

// The global work queue: routines run in order on one background thread that
// lives to exit. For work that must leave the main thread (reading a file,
// listing a folder); results go back with MainQueue::Async.

#include <functional>

namespace rkapp {

void GlobalQueueAsync(std::function<void()> routine);

}  // namespace rkapp
