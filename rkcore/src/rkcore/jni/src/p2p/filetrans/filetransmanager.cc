/*
 * Keeps the bookkeeping for peer-to-peer file transfers: pending offers and requests
 * (FileRequestItem) and running transfers over tunnel streams (FileTransItem), both in lists
 * guarded by m_mutex, plus tunnels parked while their offer waits for an answer. Incoming IQ
 * stanzas reach Filter and become offers, and application calls create, accept, refuse or cancel
 * requests. Incoming tunnels are matched to a request by id, peer and token before a transfer
 * starts on the stream. Items report back through signals, which the manager forwards to the
 * client and uses to drop the matching request or parked tunnel. Deletion happens either directly
 * or through a message posted to the release thread, whose handler first checks the item is still
 * listed.
 */
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"

#include <cstdlib>
#include <memory>

#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filerequestitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransclient.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/common.h"
#include "talk/base/fileutils.h"
#include "talk/base/logging.h"
#include "talk/base/pathutils.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace {

// Reason given when a tunnel session is ended because it matches no request, or because its parked
// wait ends.
const char kTokenNoFound[] = "Token no found";

}  // namespace

FileTransManager::FileTransManager(PeerWorkHub* hub,
                                   buzz::XmppIqTaskManager* manager)
    : hub_(hub),
      iq_manager_(manager),
      release_thread_(nullptr),
      client_(DefaultFileTransClient()),
      get_file_(nullptr),
      get_file_ctx_(nullptr) {
  g_rkIQFilter.RegisterFilter(this);
}

FileTransManager::~FileTransManager() {
  // Unregistered before ClearItems, so Filter is no longer reached for this object while its lists
  // are emptied.
  g_rkIQFilter.UnregisterFilter(this);
  ClearItems();
}

void FileTransManager::SetP2PSessionManager(PeerWorkHub* hub) {
  hub_ = hub;
  // The calling thread becomes the one on which posted releases run; before any call, releases run
  // on whichever thread asks for them.
  release_thread_ = talk_base::Thread::Current();
}

// The IQ handler.

bool FileTransManager::Filter(const buzz::XmlElement* stanza) {
  // Returns false only for non-IQ stanzas or IQs without the rk child, leaving them to other
  // filters; every stanza with the rk child is claimed.
  if (stanza == nullptr || stanza->Name() != buzz::QN_IQ)
    return false;
  const buzz::XmlElement* rk = stanza->FirstNamed(tamo::QN_RK_FILE_RK);
  if (rk == nullptr)
    return false;
  const std::string& from = stanza->Attr(buzz::QN_FROM);
  const std::string& iq_id = stanza->Attr(buzz::QN_ID);
  const std::string& id = rk->Attr(tamo::QN_ID);
  const std::string& act = rk->Attr(tamo::QN_ACT);
  const std::string& type = rk->Attr(tamo::QN_TYPE);
  const buzz::XmlElement* name = rk->FirstNamed(tamo::QN_RK_FILE_NAME);
  const buzz::XmlElement* size = rk->FirstNamed(tamo::QN_RK_FILE_SIZE);
  const buzz::XmlElement* src = rk->FirstNamed(tamo::QN_RK_FILE_SRC);
  // A cancel needs only the id; any other children are ignored.
  if (act == "cancel") {
    if (!id.empty())
      OnCancelRequestItem(StrToUint(id.c_str()));
  } else if (!id.empty() && name != nullptr && size != nullptr &&
             src != nullptr && act == "send" && type == "file") {
    // An offer needs a non-empty id, name, size and src children, act "send" and type "file"; the
    // name's text is not used, and size goes through atol, so non-numeric text becomes 0.
    OnNewFileRequest(iq_id, StrToUint(id.c_str()), from, src->BodyText(),
                     atol(size->BodyText().c_str()));
  }
  // Every other rk iq (ftp requests, answers, broken offers) is swallowed.
  return true;
}

void FileTransManager::OnNewFileRequest(const std::string& iq_id,
                                        unsigned int id,
                                        const std::string& from,
                                        const std::string& src, long size) {
  // Offers are only counted per account: a peer gains nothing by using
  // many resources.
  const std::string bare = buzz::Jid(from).BareJid().Str();
  // Counts only waiting incoming plain offers: items where this side is sender, and ftp requests,
  // are skipped. Offers from a@x/phone and a@x/pc both count toward from_peer for a@x.
  size_t all = 0, from_peer = 0;
  {
    tamo::autolock lock(&m_mutex);
    for (FileRequestItem* item : request_items_) {
      if (item->IsSender() || item->IsFtp())
        continue;
      ++all;
      if (buzz::Jid(item->GetPeerJID()).BareJid().Str() == bare)
        ++from_peer;
    }
  }
  if (from_peer >= kMaxOffersPerPeer || all >= kMaxOffers) {
    LOG(LS_WARNING) << "file offer " << id << " from " << from
                    << " dropped: too many offers waiting";
    return;
  }
  FileRequestItem* item =
      new FileRequestItem(iq_manager_, id, from, src, true,
                          static_cast<unsigned long>(size));
  item->SetIQID(iq_id);
  Adopt(item);
  // The application's only news of the offer: its transfer id, with the
  // state a new request has, so that it can answer it.
  if (client_ != nullptr)
    client_->OnFileTransferState(id, FileRequestItem::E_STATE_NONE);
}

// Takes ownership of the item. Client and signals are wired before the item is listed, so no
// lookup finds an item without them; the same pointer is returned for chaining.
FileRequestItem* FileTransManager::Adopt(FileRequestItem* item) {
  item->SetClient(client_);
  item->SignalDestroy.connect(this, &FileTransManager::OnRequestItemDestroy);
  item->SignalResponse.connect(this,
                               &FileTransManager::OnRequestItemResponse);
  item->SignalState.connect(this, &FileTransManager::OnRequestItemState);
  tamo::autolock lock(&m_mutex);
  request_items_.push_back(item);
  return item;
}

void FileTransManager::OnCancelRequestItem(unsigned int id) {
  FileRequestItem* item = nullptr;
  // Matches any request with this id, whichever side sends.
  if (!FindSendFileRequestByID(id, &item))
    return;
  item->SetState(FileRequestItem::E_STATE_CANCEL);
  // Removed before deletion, so if the destroy signal fires, OnRequestItemDestroy finds nothing to
  // remove and only drops parked tunnels for this id.
  RemoveRequest(item);
  delete item;
}

// Application operations.

int FileTransManager::NewSendFileReqeust(unsigned int id, const char* jid,
                                         const char* path) {
  std::string peer = jid != nullptr ? jid : "";
  std::string local = path != nullptr ? path : "";
  // A second offer of the same path to the same peer returns 101 and creates no item.
  if (FindSendFileRequest(peer, local, nullptr))
    return 101;
  uint64_t size = 0;
  // If the size cannot be read it stays 0 and the offer goes out with length 0.
  talk_base::Filesystem::GetFileSize(talk_base::Pathname(local), &size);
  FileRequestItem* item = Adopt(new FileRequestItem(
      iq_manager_, id, peer, local, false, static_cast<unsigned long>(size)));
  // The item stays listed whatever SendReqeust returns.
  return item->SendReqeust();
}

int FileTransManager::NewFTPFileRequest(unsigned int id, const char* jid,
                                        const char* src, const char* dest,
                                        bool download, unsigned long length) {
  // Unlike plain offers, no duplicate check is made; null strings become empty.
  FileRequestItem* item = Adopt(new FileRequestItem(
      iq_manager_, id, jid != nullptr ? jid : "", src != nullptr ? src : "",
      dest != nullptr ? dest : "", download, length));
  return item->SendReqeust();
}

int FileTransManager::AcceptSendFileRequest(unsigned int id,
                                            const char* path) {
  FileRequestItem* item = nullptr;
  if (!FindSendFileRequestByID(id, &item))
    return -1;
  item->SetDestFile(path != nullptr ? path : "");
  // Response codes used here: 0 accept, 1 refuse, 2 cancel. The item stays listed for the transfer
  // that follows.
  item->SendResponse(0);
  // The receiving side opens the tunnel itself right after accepting.
  RequestItemGetFile(item);
  return 0;
}

void FileTransManager::RequestItemGetFile(FileRequestItem* item) {
  // Paths are picked by direction: for a received offer, src is the peer's path and dest is where
  // the file is written, so local is dest and remote is src.
  const bool receiving = !item->IsSender();
  const std::string local = receiving ? item->GetDestFile() : item->GetSrcFile();
  const std::string remote = receiving ? item->GetSrcFile() : item->GetDestFile();
  // The get_file_ hook takes precedence over the hub; with neither set no tunnel is opened and no
  // error is reported.
  if (get_file_ != nullptr) {
    get_file_(get_file_ctx_, item->GetTransID(), item->GetPeerJID(), local,
              remote, item->GetFileLength(), item->GetToken());
  } else if (hub_ != nullptr) {
    hub_->GetFile(static_cast<int>(item->GetTransID()), item->GetPeerJID(),
                  local, remote, item->GetFileLength(), item->GetToken());
  }
}

int FileTransManager::RefuseSendFileRequest(unsigned int id) {
  FileRequestItem* item = nullptr;
  if (!FindSendFileRequestByID(id, &item))
    return -1;
  // Refused requests are deleted at once, so a later tunnel with this id finds no request.
  item->SendResponse(1);
  RemoveRequest(item);
  delete item;
  return 0;
}

int FileTransManager::CancelSendFileRequest(unsigned int id) {
  FileRequestItem* item = nullptr;
  if (!FindSendFileRequestByID(id, &item))
    return -1;
  item->SendResponse(2);
  RemoveRequest(item);
  delete item;
  return 0;
}

// The second argument is unused, and 0 is returned even for an unknown id.
int FileTransManager::TerminateFileTrans(unsigned int id, int) {
  FileTransItem* transfer = nullptr;
  bool running = FindFileTransItem(id, &transfer);
  if (running)
    transfer->CancelTransfer();
  FileRequestItem* item = nullptr;
  if (FindSendFileRequestByID(id, &item)) {
    // The peer is told through the request only when no transfer was running: a sender cancels its
    // offer, a receiver answers with the refuse code 1.
    if (!running) {
      if (item->IsSender())
        item->SendFileCancel();
      else
        item->SendResponse(1);
    }
    RemoveRequest(item);
    delete item;
  }
  return 0;
}

// Tunnels.

int FileTransManager::NewStreamCreate(unsigned int id,
                                      talk_base::StreamInterface* stream,
                                      cricket::Session* session,
                                      const std::string& local, bool sending,
                                      unsigned long length,
                                      const std::string& token) {
  // Takes ownership of stream: on init failure both item and stream are deleted and -1 is
  // returned.
  FileTransItem* item = new FileTransItem(this);
  item->SignalProgress.connect(this, &FileTransManager::OnTransItemProgress);
  item->SignalState.connect(this, &FileTransManager::OnTransItemState);
  if (item->InitFileItem(id, token, local, sending, length) != 0) {
    delete item;
    delete stream;
    return -1;
  }
  // Connected only after init succeeds, so deleting a failed item never reaches OnTransItemDestroy
  // and the request with this id survives.
  item->SignalDestroy.connect(this, &FileTransManager::OnTransItemDestroy);
  // Registered before it starts: a start that fails at once ends the
  // session, and that change comes back here synchronously.
  {
    tamo::autolock lock(&m_mutex);
    trans_items_.push_back(item);
  }
  item->SetSession(session);
  item->ProcessStream(stream);
  // A transfer whose file or tunnel failed at once has nothing left to do.
  if (item->GetState() >= FileTransItem::E_STATE_DISCONNECT)
    item->Release();
  // 0 is returned even when the transfer ended at once and was released.
  return 0;
}

FileRequestItem* FileTransManager::AcceptableRequest(
    unsigned int id, const std::string& initiator, const std::string& token,
    bool sending, const std::string* dest) {
  // An empty token never matches, whatever the request holds.
  if (token.empty())
    return nullptr;
  // One tunnel per request: a second would start another transfer of the
  // same file under the same id.
  if (FindFileTransItem(id, nullptr) || IsParked(id))
    return nullptr;
  // Candidates are copied under the lock; their states and tokens are read after it is released.
  std::vector<FileRequestItem*> candidates;
  {
    tamo::autolock lock(&m_mutex);
    for (FileRequestItem* item : request_items_) {
      if (item->GetTransID() == id && item->GetPeerJID() == initiator)
        candidates.push_back(item);
    }
  }
  for (FileRequestItem* item : candidates) {
    // A tunnel on which this side sends belongs to a request where this side is sender; one on
    // which this side receives belongs only to an ftp request this side started as receiver, since
    // a plain offer is received over the tunnel this side opens itself.
    bool own =
        sending ? item->IsSender() : (item->IsFtp() && !item->IsSender());
    if (!own)
      continue;
    if (item->GetState() == FileRequestItem::E_STATE_ACCEPT &&
        item->GetToken() == token)
      return item;
    // The receiver opens its tunnel as it sends its accept, and the tunnel
    // may come first: an offer still waiting for that answer takes the
    // tunnel when its token is the one the answer will carry.
    if (sending && !item->IsFtp() && dest != nullptr &&
        item->GetState() == FileRequestItem::E_STATE_REQUEST &&
        item->ExpectedToken(*dest) == token)
      return item;
  }
  return nullptr;
}

int FileTransManager::OnSetFileStreamIncoming(
    unsigned int id, talk_base::StreamInterface* stream,
    cricket::Session* session, const std::string& token, const std::string&,
    bool sending, unsigned long) {
  std::string initiator = session != nullptr ? session->remote_name() : "";
  FileRequestItem* item =
      AcceptableRequest(id, initiator, token, sending, nullptr);
  // No dest is available here, so the early-token match cannot be made; a tunnel for our own plain
  // offer still waiting for its answer is parked instead.
  if (item == nullptr && sending && !token.empty() && session != nullptr &&
      !IsParked(id) && !FindFileTransItem(id, nullptr)) {
    // The receiver's tunnel overtook its accept: it waits for the answer.
    FileRequestItem* waiting = nullptr;
    // FindSendFileRequestByID gives the first request with this id; it must be our plain offer in
    // REQUEST state, offered to the same peer.
    if (FindSendFileRequestByID(id, &waiting) && waiting->IsSender() &&
        !waiting->IsFtp() &&
        waiting->GetState() == FileRequestItem::E_STATE_REQUEST &&
        waiting->GetPeerJID() == initiator) {
      // The parked entry owns stream and session until OnRequestItemResponse starts a transfer
      // with them or a drop releases them; 0 is returned as if accepted.
      parked_.push_back(Parked{id, stream, session, token});
      return 0;
    }
  }
  if (item == nullptr) {
    LOG(LS_WARNING) << "file tunnel " << id << " from " << initiator
                    << " matches no request of this side";
    // The stream is deleted, the session ended with kTokenNoFound, and kNoRequest returned.
    delete stream;
    if (session != nullptr)
      session->TerminateWithReason(kTokenNoFound);
    return kNoRequest;
  }
  // The path and the length are the request's own; the description's are
  // the peer's words.
  return NewStreamCreate(id, stream, session, item->GetSrcFile(), sending,
                         item->GetFileLength(), token);
}

void FileTransManager::OnIncomingFileTunnel(
    cricket::TunnelSessionClient* client, const buzz::Jid& peer,
    const buzz::XmlElement* root, cricket::Session* session) {
  if (root == nullptr || session == nullptr)
    return;
  unsigned int id = StrToUint(root->Attr(tamo::QN_ID).c_str());
  const buzz::XmlElement* act = root->FirstNamed(tamo::QN_FILETRANS_ACT);
  const buzz::XmlElement* src = root->FirstNamed(tamo::QN_FILETRANS_SRC);
  const buzz::XmlElement* dest = root->FirstNamed(tamo::QN_FILETRANS_DEST);
  const buzz::XmlElement* size = root->FirstNamed(tamo::QN_FILETRANS_SIZE);
  const buzz::XmlElement* token = root->FirstNamed(tamo::QN_FILETRANS_TOKEN);
  // Missing any of the five children returns without ending the session.
  if (act == nullptr || src == nullptr || dest == nullptr || size == nullptr ||
      token == nullptr)
    return;
  bool sending;
  // The act is taken as this side's direction: "send" means this side sends.
  if (act->BodyText() == "send")
    sending = true;
  else if (act->BodyText() == "recv")
    sending = false;
  else
    return;
  FileRequestItem* item = AcceptableRequest(
      id, peer.Str(), token->BodyText(), sending, &dest->BodyText());
  // A tunnel without a tunnel client is refused the same way as an unmatched one.
  if (item == nullptr || client == nullptr) {
    LOG(LS_WARNING) << "file tunnel " << id << " from " << peer.Str()
                    << " matches no request of this side";
    session->TerminateWithReason(kTokenNoFound);
    return;
  }
  // The request's own path, length and the token text are copied before the tunnel is accepted.
  std::string local = item->GetSrcFile();
  unsigned long length = item->GetFileLength();
  std::string token_text = token->BodyText();
  // A bulk one-way stream: no tail of a write waits for a delayed
  // acknowledgement (the opener sets the same on its end).
  SetTunnelNoDelay(client->FindTunnel(session));
  talk_base::StreamInterface* stream = client->AcceptTunnel(session);
  // If the tunnel cannot be accepted, no transfer is created and the session is left as it is.
  if (stream == nullptr)
    return;
  NewStreamCreate(id, stream, session, local, sending, length, token_text);
}

// Look-ups.

bool FileTransManager::FindFileTransItem(talk_base::StreamInterface* stream,
                                         FileTransItem** out) {
  tamo::autolock lock(&m_mutex);
  for (FileTransItem* item : trans_items_) {
    // A null stream never matches, even an item whose stream is null.
    if (stream != nullptr && item->GetStream() == stream) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

bool FileTransManager::FindFileTransItem(unsigned int id,
                                         FileTransItem** out) {
  tamo::autolock lock(&m_mutex);
  for (FileTransItem* item : trans_items_) {
    if (item->GetItemID() == id) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

bool FileTransManager::FindFileTransItem(cricket::Session* session,
                                         FileTransItem** out) {
  tamo::autolock lock(&m_mutex);
  for (FileTransItem* item : trans_items_) {
    // A null session never matches.
    if (session != nullptr && item->GetSession() == session) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

bool FileTransManager::IsFileTransItemExists(FileTransItem* item) {
  tamo::autolock lock(&m_mutex);
  for (FileTransItem* t : trans_items_)
    if (t == item)
      return true;
  return false;
}

bool FileTransManager::IsFileRequestExists(FileRequestItem* item) {
  tamo::autolock lock(&m_mutex);
  for (FileRequestItem* r : request_items_)
    if (r == item)
      return true;
  return false;
}

bool FileTransManager::IsMySession(cricket::Session* session) {
  // Parked sessions count as ours, so their session events reach the manager while the tunnel
  // waits.
  for (const Parked& p : parked_)
    if (p.session == session)
      return true;
  return FindFileTransItem(session, nullptr);
}

bool FileTransManager::IsParked(unsigned int id) const {
  for (const Parked& p : parked_)
    if (p.id == id)
      return true;
  return false;
}

void FileTransManager::OnSessionDestroy(cricket::Session* session) {
  // Walked backwards so an erase does not shift entries not yet visited; the session is not
  // terminated because it is already being destroyed.
  for (size_t i = parked_.size(); i-- > 0;)
    if (parked_[i].session == session)
      DropParked(i, false);
  std::vector<FileTransItem*> items;
  {
    tamo::autolock lock(&m_mutex);
    // A copy is walked, so items may leave trans_items_ from their own callbacks during the loop.
    items = trans_items_;
  }
  for (FileTransItem* item : items)
    item->OnSessionDestroy(session);
}

void FileTransManager::StopTransfers() {
  // Parked sessions are ended here, unlike in ClearItems.
  while (!parked_.empty())
    DropParked(parked_.size() - 1, true);
  std::vector<FileTransItem*> transfers;
  {
    tamo::autolock lock(&m_mutex);
    // The list is swapped out first, so callbacks raised while stopping see it empty.
    transfers.swap(trans_items_);
  }
  for (FileTransItem* item : transfers) {
    item->StopTransfer();
    // Its destroy signal still takes the accepted request with it.
    delete item;
  }
}

void FileTransManager::DropParked(size_t index, bool terminate) {
  // Copied before the erase, which destroys the element.
  Parked p = parked_[index];
  parked_.erase(parked_.begin() + index);
  delete p.stream;
  // Parked entries are only created after a null check on the session.
  if (terminate)
    p.session->TerminateWithReason(kTokenNoFound);
}

void FileTransManager::OnParkedRequestGone(unsigned int id) {
  for (size_t i = parked_.size(); i-- > 0;)
    if (parked_[i].id == id)
      DropParked(i, true);
}

void FileTransManager::OnSessionState(cricket::Session* session,
                                      cricket::BaseSession::State state) {
  // A parked session's state reaches no transfer. By enum order, every state from
  // STATE_SENTTERMINATE onward drops the entry without terminating it again; the loop stops at the
  // first match, since a session is parked at most once.
  for (size_t i = 0; i < parked_.size(); ++i) {
    if (parked_[i].session != session)
      continue;
    if (state >= cricket::BaseSession::STATE_SENTTERMINATE)
      DropParked(i, false);
    return;
  }
  FileTransItem* item = nullptr;
  if (FindFileTransItem(session, &item))
    item->OnSessionState(session, state);
}

void FileTransManager::OnSessionError(cricket::Session* session, int error) {
  FileTransItem* item = nullptr;
  if (FindFileTransItem(session, &item))
    item->OnSessionError(session, error);
}

bool FileTransManager::FindSendFileRequestByID(unsigned int id,
                                               FileRequestItem** out) {
  tamo::autolock lock(&m_mutex);
  for (FileRequestItem* item : request_items_) {
    if (item->GetTransID() == id) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

bool FileTransManager::FindSendFileRequestByToken(const std::string& token,
                                                  FileRequestItem** out) {
  tamo::autolock lock(&m_mutex);
  for (FileRequestItem* item : request_items_) {
    if (item->GetToken() == token) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

bool FileTransManager::FindSendFileRequest(const std::string& jid,
                                           const std::string& path,
                                           FileRequestItem** out) {
  tamo::autolock lock(&m_mutex);
  for (FileRequestItem* item : request_items_) {
    if (item->IsSameRequest(jid, path, false)) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

// Item support.

void FileTransManager::ReleaseFileTransItem(FileTransItem* item) {
  talk_base::Thread* thread =
      release_thread_ != nullptr ? release_thread_ : talk_base::Thread::Current();
  // Deletion happens later in OnMessage on the release thread, not during this call.
  thread->Post(this, MSG_RELEASE_TRANS_ITEM, new PtrData(item));
}

void FileTransManager::ReleaseFileRequestItem(FileRequestItem* item) {
  talk_base::Thread* thread =
      release_thread_ != nullptr ? release_thread_ : talk_base::Thread::Current();
  thread->Post(this, MSG_RELEASE_REQUEST_ITEM, new PtrData(item));
}

void FileTransManager::OnMessage(talk_base::Message* msg) {
  if (msg->message_id != MSG_RELEASE_TRANS_ITEM &&
      msg->message_id != MSG_RELEASE_REQUEST_ITEM)
    return;
  if (!VERIFY(msg->pdata != NULL))
    return;
  // The PtrData is freed on every return path; pdata is cleared so the message no longer points at
  // it.
  std::unique_ptr<PtrData> data(static_cast<PtrData*>(msg->pdata));
  msg->pdata = nullptr;
  if (msg->message_id == MSG_RELEASE_TRANS_ITEM) {
    FileTransItem* item = static_cast<FileTransItem*>(data->ptr);
    // The item may already be gone through ClearItems, StopTransfers or its own destroy; only a
    // listed item is deleted, and its destroy signal takes it out of trans_items_.
    if (IsFileTransItemExists(item))
      delete item;
  } else {
    FileRequestItem* item = static_cast<FileRequestItem*>(data->ptr);
    if (IsFileRequestExists(item)) {
      // Requests are taken out of the list explicitly before deletion.
      RemoveRequest(item);
      delete item;
    }
  }
}

void FileTransManager::RemoveRequest(FileRequestItem* item) {
  tamo::autolock lock(&m_mutex);
  for (auto it = request_items_.begin(); it != request_items_.end(); ++it) {
    if (*it == item) {
      request_items_.erase(it);
      return;
    }
  }
}

void FileTransManager::DelSendFileReqeust(unsigned int id) {
  FileRequestItem* item = nullptr;
  if (!FindSendFileRequestByID(id, &item))
    return;
  RemoveRequest(item);
  delete item;
}

void FileTransManager::ClearItems() {
  // Taken out under the lock, deleted outside it: a deleted transfer ends
  // its session, which comes back here.
  std::vector<FileTransItem*> transfers;
  std::vector<FileRequestItem*> requests;
  {
    tamo::autolock lock(&m_mutex);
    transfers.swap(trans_items_);
    requests.swap(request_items_);
  }
  for (FileTransItem* item : transfers) {
    // Disconnected so deletion does not run OnTransItemDestroy or OnRequestItemDestroy, which
    // would delete requests or end parked sessions during teardown.
    item->SignalDestroy.disconnect(this);
    delete item;
  }
  for (FileRequestItem* item : requests) {
    item->SignalDestroy.disconnect(this);
    delete item;
  }
  while (!parked_.empty())
    DropParked(parked_.size() - 1, false);
}

size_t FileTransManager::RequestCount() {
  // Counts are read under the lock and may change right after.
  tamo::autolock lock(&m_mutex);
  return request_items_.size();
}

size_t FileTransManager::TransferCount() {
  tamo::autolock lock(&m_mutex);
  return trans_items_.size();
}

// Item signals.

void FileTransManager::OnRequestItemDestroy(FileRequestItem* item) {
  RemoveRequest(item);
  // Any request leaving the list drops and ends the parked tunnels for its id.
  OnParkedRequestGone(item->GetTransID());
}

void FileTransManager::OnRequestItemResponse(FileRequestItem* item) {
  // At most one parked entry exists per id, since parking checks IsParked. An "accept" with the
  // parked token unparks the tunnel and starts sending with the request's own path and length; any
  // other act or token drops the tunnel and ends its session.
  for (size_t i = 0; i < parked_.size(); ++i) {
    if (parked_[i].id != item->GetTransID())
      continue;
    // Still inside the item's answer: its state follows this call.
    if (item->GetResponseAct() != "accept" ||
        item->GetToken() != parked_[i].token) {
      DropParked(i, true);
      return;
    }
    Parked p = parked_[i];
    parked_.erase(parked_.begin() + i);
    NewStreamCreate(p.id, p.stream, p.session, item->GetSrcFile(), true,
                    item->GetFileLength(), p.token);
    return;
  }
}

void FileTransManager::OnRequestItemState(FileRequestItem* item, int state) {
  if (client_ != nullptr)
    client_->OnFileTransferState(item->GetTransID(), state);
}

void FileTransManager::OnTransItemDestroy(FileTransItem* item) {
  {
    tamo::autolock lock(&m_mutex);
    for (auto it = trans_items_.begin(); it != trans_items_.end(); ++it) {
      if (*it == item) {
        trans_items_.erase(it);
        break;
      }
    }
  }
  // A finished or failed transfer deletes the first request with the same id, whose destroy signal
  // then drops any parked tunnel for it.
  DelSendFileReqeust(item->GetItemID());
}

void FileTransManager::OnTransItemProgress(FileTransItem* item,
                                           unsigned long rate,
                                           unsigned long transferred,
                                           unsigned long total) {
  // Progress and state reach the client keyed by the transfer id shared with the request.
  if (client_ != nullptr)
    client_->OnFileTransferProgress(item->GetItemID(), rate, transferred,
                                    total);
}

void FileTransManager::OnTransItemState(FileTransItem* item, int state) {
  if (client_ != nullptr)
    client_->OnFileTransferState(item->GetItemID(), state);
}
