#pragma once
// The callback face of the controlled side's file manager, and the sink its
// local file servers report remote-file events through.

#include <functional>
#include <string>

// Told when a file-manager session's stream is established (event 0) and when
// a session's item is gone (event 1); the third argument is always 0.
class IRKFileMgrCallback {
 public:
  virtual ~IRKFileMgrCallback() {}
  virtual void OnFileMgrEvent(int event, const char* peer, void* reserved) = 0;
};

class IRKFileMgr {
 public:
  virtual ~IRKFileMgr() {}
  virtual void SetFileMgrCallback(IRKFileMgrCallback* callback) = 0;
};

// (task id, peer JID, event, text0, text1): the remote-file notify events.
// Called from web-server worker threads, concurrently; must be thread-safe.
using RemoteFileEventSink = std::function<void(
    unsigned int, const std::string&, int, const std::string&,
    const std::string&)>;
