/*
 * Keeps the registry of viewers. Viewers are created and listed under the lock, and a look-up by
 * id hands back an extra reference. They are removed either directly or by a message posted to the
 * manager's own thread, whose OnMessage runs DeleteVNCClient. An id stays in m_liveIds from
 * creation until OnClientDestroyed is called for it, so it is not drawn again while any reference
 * lives, and ClearClients can wait on m_gone for the last object. Log and error lines go to two
 * bounded rings whose indices count every line ever added.
 */
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "talk/base/helpers.h"
#include "talk/base/thread.h"

VNCClientManager g_vncClientManager;

VNCClientManager::VNCClientManager()
    : m_nLastId(0),
      m_nEncoding(JNI::E_VNC_ENCODING_TIGHT),
      m_nQuality(JNI::E_VNC_QUALITY_MIDDLE) {
  // Signalled by OnClientDestroyed and waited on by ClearClients.
  pthread_cond_init(&m_gone, nullptr);
}

VNCClientManager::~VNCClientManager() {
  // The deletion thread goes first, so no posted deletion runs on it while the list is cleared
  // below.
  UninitManager();
  ClearClients();
  pthread_cond_destroy(&m_gone);
}

void VNCClientManager::InitManager() {
  tamo::autolock lock(&m_mutex);
  if (m_lpThread != nullptr)
    return;
  m_lpThread.reset(new talk_base::Thread());
  m_lpThread->Start();
}

void VNCClientManager::UninitManager() {
  std::unique_ptr<talk_base::Thread> thread;
  {
    tamo::autolock lock(&m_mutex);
    // Moving it out under the lock makes PostDeleteClient see null at once and post nothing more.
    thread = std::move(m_lpThread);
  }
  // Deletions still queued are dropped with the thread, which stops as it
  // goes (outside the lock: a deletion running now takes it).
  thread.reset();
}

void VNCClientManager::SetVNCConfig(JNI::eVNCEncoding encoding,
                                    JNI::eVNCQuality quality) {
  tamo::autolock lock(&m_mutex);
  m_nEncoding = encoding;
  m_nQuality = quality;
}

RemoteTaskId VNCClientManager::QueryNewVNCClientID() {
  tamo::autolock lock(&m_mutex);
  return QueryNewVNCClientIDLocked();
}

RemoteTaskId VNCClientManager::QueryNewVNCClientIDLocked() {
  // A viewer's id names it to the application and to the remote-control
  // registry, so it is drawn again until no viewer object has it.
  RemoteTaskId id;
  do {
    // The first term is 0..99999 and the second 0..9999, so ids fall in 0..109998; both can be 0,
    // hence the id == 0 test.
    id = static_cast<int>(talk_base::CreateRandomNonZeroId() % 100000) +
         rand() % 10000;
  } while (id == 0 || m_liveIds.count(id) != 0);
  m_nLastId = id;
  return id;
}

RemoteTaskId VNCClientManager::QueryVNCClient() {
  tamo::autolock lock(&m_mutex);
  RemoteTaskId id = QueryNewVNCClientIDLocked();
  VNCClient* viewer = new VNCClient(id);
  // Live from creation, before it is listed; the id leaves m_liveIds only through
  // OnClientDestroyed.
  m_liveIds.insert(id);
  viewer->SetVNCConfig(m_nEncoding, m_nQuality);
  m_clients.push_back(viewer);
  return id;
}

int VNCClientManager::NewVNCClient(const char* host, const char* password) {
  JNI::eVNCEncoding encoding;
  JNI::eVNCQuality quality;
  {
    tamo::autolock lock(&m_mutex);
    // Copied under the lock, then used outside it, because starting a viewer never happens with
    // the lock held.
    encoding = m_nEncoding;
    quality = m_nQuality;
  }
  return NewVNCClient(host, password, encoding, quality);
}

int VNCClientManager::NewVNCClient(const char* host, const char* password,
                                   JNI::eVNCEncoding encoding,
                                   JNI::eVNCQuality quality) {
  VNCClient* viewer;
  RemoteTaskId id;
  {
    tamo::autolock lock(&m_mutex);
    id = QueryNewVNCClientIDLocked();
    viewer = new VNCClient(id);
    m_liveIds.insert(id);
    // This reference keeps the object alive through InitVNCClient even if a deletion takes it off
    // the list meanwhile.
    viewer->AddRef();  // held for the start below
    m_clients.push_back(viewer);
  }
  // Listed before its thread starts, so the id stays reserved and the
  // thread's own deletion request finds it.
  int result = viewer->InitVNCClient(host, password, encoding, quality);
  // On failure the viewer is unlisted if it is still there. The list's reference is dropped only
  // when this call did the unlisting, because a concurrent DeleteVNCClient may already have
  // dropped it. Then the start reference goes.
  if (result < 0) {
    bool listed = false;
    {
      tamo::autolock lock(&m_mutex);
      for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (*it == viewer) {
          m_clients.erase(it);
          listed = true;
          break;
        }
      }
    }
    if (listed)
      viewer->Release();
    viewer->Release();
    return -1;
  }
  viewer->Release();
  return id;
}

bool VNCClientManager::FindVNCClient(RemoteTaskId id, VNCClient** out) {
  if (out == nullptr)
    return false;
  tamo::autolock lock(&m_mutex);
  for (VNCClient* viewer : m_clients) {
    if (viewer->GetClientID() == id) {
      // Taken under the lock, so the viewer cannot be destroyed between the look-up and the
      // caller's use.
      viewer->AddRef();
      *out = viewer;
      return true;
    }
  }
  return false;
}

void VNCClientManager::PostDeleteClient(RemoteTaskId id) {
  tamo::autolock lock(&m_mutex);
  // With no thread the request is dropped and the viewer stays listed.
  if (m_lpThread != nullptr)
    m_lpThread->Post(this, 0, new DeleteVNCClientData(id));
}

void VNCClientManager::DeleteVNCClient(RemoteTaskId id) {
  VNCClient* viewer = nullptr;
  {
    tamo::autolock lock(&m_mutex);
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
      if ((*it)->GetClientID() == id) {
        viewer = *it;
        m_clients.erase(it);
        break;
      }
    }
  }
  if (viewer == nullptr)
    return;
  // Deleting waits for a running thread; make sure it ends.
  viewer->InnerStopVNCClient();
  viewer->Release();
}

void VNCClientManager::OnMessage(talk_base::Message* msg) {
  if (msg->message_id != 0)
    return;
  // Message 0 always carries a DeleteVNCClientData; it is freed here and pdata is cleared so the
  // message no longer points at it.
  DeleteVNCClientData* data = static_cast<DeleteVNCClientData*>(msg->pdata);
  DeleteVNCClient(data->client_id);
  delete data;
  msg->pdata = nullptr;
}

bool VNCClientManager::ClearClients() {
  std::vector<VNCClient*> clients;
  {
    tamo::autolock lock(&m_mutex);
    // The swap empties the list at once; stopping and releasing happen after the lock is gone.
    clients.swap(m_clients);
  }
  for (VNCClient* viewer : clients) {
    viewer->StopVNCClient(true);
    viewer->Release();
  }
  struct timespec until;
  // An absolute deadline 5 s from now, on the realtime clock that pthread_cond_timedwait uses by
  // default.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  tamo::autolock lock(&m_mutex);
  // The loop rechecks after each wake-up, since a broadcast for one id may leave others; a nonzero
  // result, such as the timeout, ends the wait.
  while (!m_liveIds.empty()) {
    if (pthread_cond_timedwait(&m_gone, &m_mutex, &until) != 0)
      break;
  }
  return m_liveIds.empty();
}

int VNCClientManager::ClientGetServerPassword(RemoteTaskId id, char* buffer,
                                              int& length) {
  // The found viewer is held for the call; -1 when no viewer has the id.
  ScopedVNCClient found(this, id);
  return found.get() != nullptr ? found.get()->GetServerPassword(buffer, length)
                                : -1;
}

int VNCClientManager::ClientUpdateClipboard(RemoteTaskId id, const char* text,
                                            int length) {
  ScopedVNCClient found(this, id);
  return found.get() != nullptr ? found.get()->UpdateClipboard(text, length)
                                : -1;
}

int VNCClientManager::ClientUpdateFrame(RemoteTaskId id, int x, int y, int w,
                                        int h, int a, int b) {
  ScopedVNCClient found(this, id);
  // A missing viewer still answers 0.
  if (found.get() != nullptr)
    found.get()->UpdateFrame(x, y, w, h, a, b);
  return 0;
}

int VNCClientManager::OnVNCStateChange(RemoteTaskId id, JNI::eVNCState state,
                                       int first, int second) {
  ScopedVNCClient found(this, id);
  if (found.get() != nullptr)
    found.get()->OnVNCStateChange(state, first, second);
  return 0;
}

void VNCClientManager::OnVNCEvent(RemoteTaskId id, JNI::eVNCCallbackEvent event,
                                  int msg, int first, int second) {
  ScopedVNCClient found(this, id);
  if (found.get() != nullptr)
    found.get()->OnVNCEvent(event, msg, first, second);
}

int VNCClientManager::UpdateLog(const char* text, bool isError) {
  printf("%s\n", text);
  fflush(stdout);
  int index;
  {
    tamo::autolock lock(&m_mutex);
    // The index is taken under the lock; the event is raised after unlocking because callbacks run
    // without it.
    index = (isError ? m_errLines : m_logLines).Add(text);
  }
  OnVNCEvent(0, isError ? JNI::E_VNC_EVENT_ERROR : JNI::E_VNC_EVENT_LOG, 0,
             index, 0);
  return 0;
}

int VNCClientManager::KeptLines::Add(const char* text) {
  int index = first + static_cast<int>(ring.size());
  if (ring.size() < kMaxKeptLines) {
    ring.push_back(text);
  } else {
    ring[static_cast<size_t>(index) % kMaxKeptLines] = text;
    ++first;
  }
  return index;
}

int VNCClientManager::GetLine(const KeptLines& kept, int index, char* buffer,
                              int& length) {
  // Only indices with first <= index < first + size are kept.
  if (index < kept.first ||
      static_cast<size_t>(index - kept.first) >= kept.ring.size())
    return -1;
  const std::string& line = kept.ring[static_cast<size_t>(index) % kMaxKeptLines];
  // Room for the NUL is required: "first" needs length 6, and 5 gives -2.
  if (length < static_cast<int>(line.size()) + 1)
    return -2;
  memcpy(buffer, line.c_str(), line.size() + 1);
  // The returned length leaves out the NUL.
  length = static_cast<int>(line.size());
  return 0;
}

int VNCClientManager::GetVNCErr(int index, char* buffer, int& length) {
  tamo::autolock lock(&m_mutex);
  return GetLine(m_errLines, index, buffer, length);
}

int VNCClientManager::GetVNCLog(int index, char* buffer, int& length) {
  tamo::autolock lock(&m_mutex);
  return GetLine(m_logLines, index, buffer, length);
}

void VNCClientManager::OnClientDestroyed(RemoteTaskId id) {
  tamo::autolock lock(&m_mutex);
  auto it = m_liveIds.find(id);
  // Erasing through the iterator removes one entry, so a second object with the same id keeps its
  // own.
  if (it != m_liveIds.end())
    m_liveIds.erase(it);
  // Broadcast on every call so that ClearClients rechecks whether any id is left.
  pthread_cond_broadcast(&m_gone);
}

size_t VNCClientManager::ClientCount() {
  tamo::autolock lock(&m_mutex);
  return m_clients.size();
}
