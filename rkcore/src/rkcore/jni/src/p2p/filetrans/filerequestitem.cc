/*
 * Runs one file request over XMPP IQ tasks. SendReqeust first resolves a peer JID without a
 * resource through a probe; when the probe completes, jid_ takes the JID found and SendReqeust
 * runs again, this time sending the FileTransTask. Every task callback checks through IsMine that
 * the task's user data slot 0 points at this item. The callbacks then record the answer and, on a
 * timeout, an offline peer, a refusal or a failed answer, set the final state and delete the item.
 * SendResponse and SendFileCancel send one-shot IQs, and the item token is a digest over both
 * parties, both paths and the length.
 */
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filerequestitem.h"

#include "rkcore/src/rkcore/jni/src/filecanceltask.h"
#include "rkcore/src/rkcore/jni/src/fileresponsetask.h"
#include "rkcore/src/rkcore/jni/src/filetranstask.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransclient.h"
#include "rkcore/src/rkcore/jni/src/probequerytask.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/logging.h"
#include "talk/xmpp/jid.h"

FileRequestItem::FileRequestItem(buzz::XmppIqTaskManager* manager,
                                 unsigned int id, const std::string& jid,
                                 const std::string& src, bool receiving,
                                 unsigned long length)
    : manager_(manager),
      ftp_(false),
      id_(id),
      jid_(jid),
      src_(src),
      length_(length),
      state_(E_STATE_NONE),
      receiving_(receiving),
      client_(DefaultFileTransClient()) {}

FileRequestItem::FileRequestItem(buzz::XmppIqTaskManager* manager,
                                 unsigned int id, const std::string& jid,
                                 const std::string& src,
                                 const std::string& dest, bool receiving,
                                 unsigned long length)
    : manager_(manager),
      ftp_(true),
      id_(id),
      jid_(jid),
      src_(src),
      dest_(dest),
      length_(length),
      state_(E_STATE_NONE),
      receiving_(receiving),
      client_(DefaultFileTransClient()) {}

FileRequestItem::~FileRequestItem() { SignalDestroy(this); }

int FileRequestItem::SendReqeust() {
  buzz::Jid peer(jid_);
  if (peer.resource().empty()) {
    // A JID that does not parse is used as written. An account number without '@', such as
    // "12345", becomes "12345@" followed by the client's ServiceDomain.
    std::string target = peer.IsValid() ? peer.Str() : jid_;
    if (target.find('@') == std::string::npos && client_ != nullptr)
      target += "@" + client_->ServiceDomain();
    buzz::ProbeQueryTask* probe =
        new buzz::ProbeQueryTask(manager_, target.c_str());
    // The slot-0 user data is exactly what IsMine compares in each callback.
    probe->SetUserData(0, this);
    probe->SignalTimeout.connect(this, &FileRequestItem::OnProbeQueryTimeout);
    probe->SignalComplete.connect(this,
                                  &FileRequestItem::OnProbeQueryComplete);
    SetState(E_STATE_PROBE);
    // A task that could not be sent is deleted here. The item stays alive in PROBE_FAIL, and the
    // caller sees -1.
    if (probe->SendStanza() != 0) {
      delete probe;
      SetState(E_STATE_PROBE_FAIL);
      return -1;
    }
    return 1;
  }
  buzz::FileTransTask* task =
      ftp_ ? new buzz::FileTransTask(manager_, id_, jid_, src_, dest_,
                                     receiving_, 0)
           : new buzz::FileTransTask(manager_, id_, jid_, src_, length_);
  task->SetUserData(0, this);
  task->SignalTimeout.connect(this, &FileRequestItem::OnFileRequestTimeout);
  task->SignalComplete.connect(this, &FileRequestItem::OnFileRequestComplete);
  SetState(E_STATE_REQUEST);
  if (task->SendStanza() != 0) {
    delete task;
    SetState(E_STATE_REQUEST_FAIL);
    return -1;
  }
  return 0;
}

bool FileRequestItem::IsMine(buzz::XmppIqTask* task) const {
  int type = -1;
  // GetUserData fills in `type`. With a null task, type stays -1, so the check fails.
  void* data = task != nullptr ? task->GetUserData(type) : nullptr;
  return type == 0 && data == this;
}

void FileRequestItem::OnProbeQueryTimeout(buzz::XmppIqTask* task) {
  if (!IsMine(task))
    return;
  SetState(E_STATE_PEER_OFFLINE);
  // The destructor emits SignalDestroy, so no member may be touched after this.
  delete this;
}

void FileRequestItem::OnProbeQueryComplete(buzz::XmppIqTask* task) {
  if (!IsMine(task))
    return;
  std::string found = static_cast<buzz::ProbeQueryTask*>(task)->GetRKJID();
  // An empty JID means no client resource was found, and the peer counts as offline.
  if (found.empty()) {
    SetState(E_STATE_PEER_OFFLINE);
    delete this;
    return;
  }
  jid_ = found;
  // The return value is dropped. A send failure leaves the item in PROBE_FAIL or REQUEST_FAIL, and
  // a found JID that still lacks a resource would be probed again.
  SendReqeust();
}

void FileRequestItem::OnFileRequestTimeout(buzz::XmppIqTask* task) {
  if (!IsMine(task))
    return;
  SetState(E_STATE_REQUEST_FAIL);
  delete this;
}

void FileRequestItem::OnFileRequestComplete(buzz::XmppIqTask* task) {
  if (!IsMine(task))
    return;
  buzz::FileTransTask* answer = static_cast<buzz::FileTransTask*>(task);
  // These are copied before SignalResponse, so listeners read the answer through the getters.
  act_ = answer->GetResponseAct();
  token_ = answer->GetToken();
  dest_ = answer->GetRemoteFile();
  length_ = answer->GetFileLength();
  SignalResponse(this);
  // Only "accept" keeps the item, in ACCEPT. Any act other than "accept" or "refuse" counts as
  // REQUEST_FAIL.
  if (act_ == "accept") {
    SetState(E_STATE_ACCEPT);
    return;
  }
  SetState(act_ == "refuse" ? E_STATE_REFUSE : E_STATE_REQUEST_FAIL);
  delete this;
}

int FileRequestItem::SendResponse(int answer) {
  buzz::FileResponseTask* task = nullptr;
  if (answer == 0) {
    // The result is ignored: when no token can be formed, token_ keeps its former value.
    CreateItemToken(token_);
    task = new buzz::FileResponseTask(manager_, iq_id_, id_, jid_, 0,
                                      token_.c_str(), dest_.c_str());
  } else if (answer == 1 || answer == 2) {
    task = new buzz::FileResponseTask(manager_, iq_id_, id_, jid_, answer,
                                      nullptr, nullptr);
  } else {
    // Any other answer code sends nothing and still reports success.
    return 0;
  }
  if (task->SendStanza() != 0) {
    delete task;
    return -1;
  }
  return 0;
}

int FileRequestItem::SendFileCancel() {
  buzz::FileCancelTask* task = new buzz::FileCancelTask(manager_, id_, jid_);
  if (task->SendStanza() != 0) {
    delete task;
    return -1;
  }
  return 0;
}

bool FileRequestItem::CreateItemToken(std::string& out) {
  std::string token = ExpectedToken(dest_);
  if (token.empty())
    return false;
  out = token;
  return true;
}

std::string FileRequestItem::ExpectedToken(const std::string& dest) const {
  // An empty result here makes CreateItemToken return false.
  if (src_.empty() || dest.empty() || jid_.empty() || length_ == 0)
    return "";
  std::string me;
  if (client_ != nullptr)
    client_->GetMyJID(me);
  // The roles follow the direction. When receiving, the peer is the sender and this client the
  // receiver. When GetMyJID fails, `me` stays empty.
  const std::string sender = GetShortUID(receiving_ ? jid_ : me);
  const std::string receiver = GetShortUID(receiving_ ? me : jid_);
  // Built as a string: long paths must not be cut or overrun a buffer; the
  // far side compares the digest as opaque text.
  std::string text = sender + "|" + receiver + "|" + src_ + "|" + dest +
                     "|" + GetULongStr(length_) + "|";
  // With sender S, receiver R, src "/a", dest "/b" and length 1024, the digested text is
  // "S|R|/a|/b|1024|".
  return MD5_32(text);
}

bool FileRequestItem::IsSameRequest(const std::string& jid,
                                    const std::string& src,
                                    bool receiving) const {
  // Only an item still waiting in REQUEST matches; probing or accepted items are not duplicates.
  return jid_ == jid && src_ == src && receiving_ == receiving &&
         state_ == E_STATE_REQUEST;
}

void FileRequestItem::SetState(int state) {
  if (state == state_)
    return;
  state_ = state;
  SignalState(this, state);
}
