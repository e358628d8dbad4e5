#pragma once

// Runs the application's main queue inside Qt's event loop: the calling
// (main) thread becomes the main queue's thread, every queued routine wakes
// the loop, and a timer waits for the next delayed one. Main thread, once,
// after the QApplication exists.
void InstallQtMainQueue();
