#pragma once

// What quitting does with the sessions: closes the chat windows (through the
// given routine), terminates every remote-control session with reason 0 and
// closes every remote file manager, in list order, then signs out (which
// waits for the library's tear-down). Nothing without a bridge. Main thread.

#include <functional>

class AppManager;

void QuitCleanUp(AppManager* manager, const std::function<void()>& closeChatWindows);
