/*
 * Keeps one RemoteFileInstance per browsing session in the owned vector of the global
 * g_remoteFileManager, looked up by exact peer text. InitRemoteFile creates an instance. It either
 * sends the password check (command 0) at once or, for a peer without a resource, sends a probe
 * and repeats the check from OnProbeQueryComplete once a full JID comes back. Each command goes
 * out as a FileShareRequestTask that carries the session's digest and trade id and calls back into
 * OnFileShareDataResponse. The instance tracks each such task in waiting_ until its destroy
 * signal, so that its destructor can cut their callbacks.
 */
#include "rkcore/src/rkcore/jni/remotefile/remotefilemanager.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransclient.h"
#include "rkcore/src/rkcore/jni/src/probequerytask.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/jid.h"

RemoteFileManager g_remoteFileManager;

namespace {

// Maps a command name to the number FileShareRequestTask takes. Matching is exact and
// case-sensitive, so "begin" gives -1, as does any name not in the table.
int CommandNumber(const std::string& name) {
  static const struct {
    const char* name;
    int number;
  } kCommands[] = {
      {"Begin", 1},     {"GetComputer", 2},  {"GetDisk", 3},
      {"GetFolder", 4}, {"Del", 5},          {"NewFolder", 6},
      {"DownloadFile", 7}, {"UploadFile", 8},
  };
  for (const auto& c : kCommands)
    if (name == c.name)
      return c.number;
  return -1;
}

// Turns a null C string into empty text, so nullable arguments can be compared and stored as
// std::string.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

RemoteFileInstance::RemoteFileInstance(const std::string& peer,
                                       const std::string& password)
    : peer_(peer), trade_(1) {
  UpdatePassword(password);
}

// waiting_ only ever holds tasks inserted by SendCommand, which are FileShareRequestTask objects,
// so the cast holds for every entry.
RemoteFileInstance::~RemoteFileInstance() {
  // Their answers may still come; they are dropped.
  for (buzz::XmppIqTask* task : waiting_)
    static_cast<buzz::FileShareRequestTask*>(task)->SetDataCallback(nullptr);
}

void RemoteFileInstance::OnRequestDestroy(buzz::XmppIqTask* task) {
  // Called from the base's destructor: the pointer is only a key here.
  waiting_.erase(task);
}

void RemoteFileInstance::UpdatePassword(const std::string& password) {
  // For 32 'a's the digest is substr(8, 16), sixteen 'a's. SendCommand reads digest_ for each new
  // request, so a change affects only requests sent afterwards.
  digest_ = password.size() == 32 ? password.substr(8, 16) : MD5_16(password);
}

int RemoteFileInstance::InitRemoteFile() {
  buzz::Jid peer(peer_);
  // A JID with a resource is addressed directly; without one, the peer's client must be found
  // first by a probe.
  if (peer.resource().empty()) {
    // An unparsable peer text is used as given. Text without '@', such as a bare user id
    // "1234567", gets the file-transfer client's service domain appended.
    std::string target = peer.IsValid() ? peer.Str() : peer_;
    if (target.find('@') == std::string::npos)
      target += "@" + DefaultFileTransClient()->ServiceDomain();
    buzz::ProbeQueryTask* probe =
        new buzz::ProbeQueryTask(g_lpXmppIQTaskManager, target.c_str());
    // Slot 0 holds this instance; OnProbeQueryComplete compares it before acting on the answer.
    probe->SetUserData(0, this);
    probe->SignalTimeout.connect(this,
                                 &RemoteFileInstance::OnProbeQueryTimeout);
    probe->SignalComplete.connect(this,
                                  &RemoteFileInstance::OnProbeQueryComplete);
    // On a send failure the probe is deleted here and -1 returned; on success it is not deleted
    // here.
    if (probe->SendStanza() != 0) {
      delete probe;
      return -1;
    }
    return 1;
  }
  // With a resource present, the password check goes out at once as command 0 with no parameter.
  return SendCommand(0, nullptr);
}

int RemoteFileInstance::SendCommand(int command, const char* param) {
  buzz::FileShareRequestTask* task = new buzz::FileShareRequestTask(
      g_lpXmppIQTaskManager, command, trade_, peer_);
  task->SetPwdMD5(digest_);
  task->SetDataCallback(this);
  if (param != nullptr)
    task->SetParam(param);
  task->SignalTimeout.connect(this, &RemoteFileInstance::OnRemoteFileTimeout);
  task->SignalComplete.connect(this,
                               &RemoteFileInstance::OnRemoteFileComplete);
  // Inserted before SignalDestroy is connected and the stanza sent, so the delete after a failed
  // send fires OnRequestDestroy and removes the entry again.
  waiting_.insert(task);
  task->SignalDestroy.connect(this, &RemoteFileInstance::OnRequestDestroy);
  if (task->SendStanza() != 0) {
    delete task;
    return -1;
  }
  return 0;
}

void RemoteFileInstance::OnProbeQueryTimeout(buzz::XmppIqTask*) {}

void RemoteFileInstance::OnProbeQueryComplete(buzz::XmppIqTask* task) {
  int type = -1;
  // GetUserData fills type with the slot number; any answer not carrying this instance in slot 0
  // is ignored.
  if (task->GetUserData(type) != this || type != 0)
    return;
  std::string found = static_cast<buzz::ProbeQueryTask*>(task)->GetRKJID();
  // An empty result leaves the session filed under its bare id and sends nothing more.
  if (found.empty())
    return;
  // From here on the manager finds this session only by the full JID. The check is repeated only
  // if GenFileManagerItemTradeID has not yet raised the trade id.
  peer_ = found;
  if (trade_ == 1)
    InitRemoteFile();
}

int RemoteFileInstance::QueryRemoteFile(const char* name, const char* param,
                                        const char*) {
  int command = CommandNumber(Text(name));
  if (command < 0)
    return -1;
  // DownloadFile and UploadFile pass the name check but send nothing and report 0.
  if (command == 7 || command == 8)
    return 0;
  return SendCommand(command, param);
}

int RemoteFileInstance::OnFileShareDataResponse(const std::string& data) {
  std::unique_ptr<buzz::XmlElement> inner(buzz::XmlElement::ForStr(data));
  // A parse failure or any other root element reports -3 with no data.
  if (!inner || inner->Name() != tamo::QN_FREMOTE) {
    OnRemoteFileResponse(peer_.c_str(), static_cast<unsigned int>(trade_), -3,
                         nullptr);
    return 0;
  }
  // atoi reads only leading digits, so "2x" counts as 2 and a missing attribute as 0.
  int trade = atoi(inner->Attr(tamo::QN_TRADEID).c_str());
  if (trade == trade_) {
    // A writable copy is handed to the callback, which takes a non-const pointer; the copy lives
    // only for the call.
    std::string copy = data;
    OnRemoteFileResponse(peer_.c_str(), static_cast<unsigned int>(trade_), 1,
                         &copy[0]);
  } else {
    OnRemoteFileResponse(peer_.c_str(), static_cast<unsigned int>(trade_), -4,
                         nullptr);
  }
  return 0;
}

int RemoteFileManager::InitRemoteFile(const char* peer, const char* password) {
  RemoteFileInstance* instance = nullptr;
  // Always creates a new instance, even when one for the same peer exists; lookups keep finding
  // the earlier one, since it comes first in creation order. The result is 0 whatever the
  // instance's InitRemoteFile reports.
  NewFileManagerInstance(peer, password, &instance);
  instance->InitRemoteFile();
  return 0;
}

int RemoteFileManager::QueryRemoteFile(const char* peer, const char* password,
                                       const char* name, const char* param,
                                       const char* extra) {
  RemoteFileInstance* instance = nullptr;
  if (!FindFileManagerInstance(peer, &instance))
    return -1;
  // The password sent with each query replaces the digest before the command goes out.
  instance->UpdatePassword(Text(password));
  return instance->QueryRemoteFile(name, param, extra);
}

int RemoteFileManager::UninitRemoteFile(const char* peer) {
  RemoteFileInstance* instance = nullptr;
  int result = -1;
  if (FindFileManagerInstance(peer, &instance))
    result = instance->UninitRemoteFile();
  // Deletion runs whether or not the instance was found, and removes only the first instance with
  // that peer text.
  DelFileManagerInstance(peer);
  return result;
}

int RemoteFileManager::DelFileManagerInstance(const char* peer) {
  const std::string text = Text(peer);
  for (auto it = instances_.begin(); it != instances_.end(); ++it) {
    if ((*it)->GetPeer() == text) {
      RemoteFileInstance* instance = *it;
      // Erased before the delete, so the vector holds no dangling pointer while the destructor
      // runs.
      instances_.erase(it);
      delete instance;
      return 0;
    }
  }
  return -1;
}

bool RemoteFileManager::FindFileManagerInstance(const char* peer,
                                                RemoteFileInstance** out) {
  const std::string text = Text(peer);
  for (RemoteFileInstance* instance : instances_) {
    if (instance->GetPeer() == text) {
      if (out != nullptr)
        *out = instance;
      return true;
    }
  }
  return false;
}

int RemoteFileManager::NewFileManagerInstance(const char* peer,
                                              const char* password,
                                              RemoteFileInstance** out) {
  RemoteFileInstance* instance =
      new RemoteFileInstance(Text(peer), Text(password));
  instances_.push_back(instance);
  if (out != nullptr)
    *out = instance;
  return 0;
}

int RemoteFileManager::GenFileManagerItemTradeID(const char* peer) {
  RemoteFileInstance* instance = nullptr;
  if (!FindFileManagerInstance(peer, &instance))
    return -1;
  return instance->TradeTicks();
}

void RemoteFileManager::Clear() {
  std::vector<RemoteFileInstance*> doomed;
  // Swapped out first, so instances_ is already empty while each instance's destructor runs.
  doomed.swap(instances_);
  for (RemoteFileInstance* instance : doomed)
    delete instance;
}
