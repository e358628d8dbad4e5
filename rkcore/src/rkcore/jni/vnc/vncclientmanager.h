#pragma once

// Stand-in for the process-wide viewer manager until the remote-control
// subsystem brings the RFB viewer: the same interface; viewers are registered
// idle and never connect, so their operations answer "not connected".
// Any thread: the viewer list is guarded by the manager's lock, which is held
// only while a viewer is looked up.

#include <map>
#include <memory>
#include <string>

#include "rkcore/src/rkcore/jni/src/autolock.h"

namespace talk_base {
class Thread;
}

class VNCClient {
 public:
  VNCClient(int id, int encoding, int quality);

  int id() const { return id_; }
  void StopVNCClient(bool wait);
  // 0 sent; -1 not connected or not sent.
  int SendVNCPointerEvent(int x, int y, int button_mask);
  // -101 not connected; -1 for key 0xFFFFFFFF or a failed send; 0 sent.
  int SendVNCKeyEvent(unsigned int key, bool down);
  int SendClipboardText(const char* text, int length);
  bool SetRFBQuality(int quality);
  int ShowRemoteCursor(int show);
  int GetVNCFrameWidth();
  int GetVNCFrameHeight();
  int GetScreenWidth();
  int GetScreenHeight();

 private:
  int id_;
  int encoding_;
  int quality_;
  bool connected_;
};

class VNCClientManager : public tamo::lockable {
 public:
  VNCClientManager();
  ~VNCClientManager();

  // Creates and starts the manager's own thread (which only deletes viewers).
  void InitManager();
  // Stops and deletes it; the viewers stay registered.
  void UninitManager();
  void SetVNCConfig(int encoding, int quality);
  // Registers an idle viewer; answers its id, a random value below 110000.
  int QueryVNCClient();
  // -1: no viewer can be started without the RFB library.
  int NewVNCClient(const char* host, const char* password, int encoding,
                   int quality);
  bool FindVNCClient(int id, VNCClient** viewer);

 private:
  int NewIdLocked();

  std::map<int, std::unique_ptr<VNCClient>> viewers_;
  int encoding_;
  int quality_;
  talk_base::Thread* thread_;  // owned
};

extern VNCClientManager g_vncClientManager;
