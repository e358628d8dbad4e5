#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"

#include "talk/base/helpers.h"
#include "talk/base/thread.h"

VNCClientManager g_vncClientManager;

VNCClient::VNCClient(int id, int encoding, int quality)
    : id_(id), encoding_(encoding), quality_(quality), connected_(false) {}

void VNCClient::StopVNCClient(bool) {}

int VNCClient::SendVNCPointerEvent(int, int, int) { return -1; }

int VNCClient::SendVNCKeyEvent(unsigned int key, bool) {
  if (!connected_)
    return -101;
  return key == 0xFFFFFFFFu ? -1 : 0;
}

int VNCClient::SendClipboardText(const char*, int) {
  return connected_ ? 0 : -101;
}

bool VNCClient::SetRFBQuality(int quality) {
  quality_ = quality;
  return true;
}

int VNCClient::ShowRemoteCursor(int) { return connected_ ? 0 : -1; }
int VNCClient::GetVNCFrameWidth() { return -1; }
int VNCClient::GetVNCFrameHeight() { return -1; }
int VNCClient::GetScreenWidth() { return -1; }
int VNCClient::GetScreenHeight() { return -1; }

VNCClientManager::VNCClientManager()
    : encoding_(0), quality_(0), thread_(nullptr) {}

VNCClientManager::~VNCClientManager() { UninitManager(); }

void VNCClientManager::InitManager() {
  tamo::autolock lock(&m_mutex);
  if (thread_ != nullptr)
    return;
  thread_ = new talk_base::Thread();
  thread_->Start();
}

void VNCClientManager::UninitManager() {
  talk_base::Thread* thread;
  {
    tamo::autolock lock(&m_mutex);
    thread = thread_;
    thread_ = nullptr;
  }
  delete thread;  // stops and joins
}

void VNCClientManager::SetVNCConfig(int encoding, int quality) {
  tamo::autolock lock(&m_mutex);
  encoding_ = encoding;
  quality_ = quality;
}

int VNCClientManager::NewIdLocked() {
  for (;;) {
    int id = static_cast<int>(talk_base::CreateRandomId() % 110000);
    if (id != 0 && viewers_.count(id) == 0)
      return id;
  }
}

int VNCClientManager::QueryVNCClient() {
  tamo::autolock lock(&m_mutex);
  int id = NewIdLocked();
  viewers_[id].reset(new VNCClient(id, encoding_, quality_));
  return id;
}

int VNCClientManager::NewVNCClient(const char*, const char*, int, int) {
  return -1;
}

bool VNCClientManager::FindVNCClient(int id, VNCClient** viewer) {
  tamo::autolock lock(&m_mutex);
  auto it = viewers_.find(id);
  if (it == viewers_.end())
    return false;
  if (viewer != nullptr)
    *viewer = it->second.get();
  return true;
}
