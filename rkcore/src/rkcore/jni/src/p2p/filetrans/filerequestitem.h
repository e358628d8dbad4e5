#pragma once

// One file-transfer request that has not yet become a running transfer, in
// one of three forms: an own offer (sending form), a peer's offer to this
// client (receiving form) or an own download or upload request (ftp form).
// It probes a bare peer for its client resource, sends the request IQ,
// reads the answer, answers an incoming offer, withdraws an own offer and
// makes the item token that ties the later tunnel to the request.
//
// Owned by the FileTransManager, which files it under its transfer id. The
// item deletes itself when its request ends (peer offline, refusal, a
// failed answer); SignalDestroy is emitted first in the destructor.
// Login thread only; no lock.

#include <string>

#include "talk/base/sigslot.h"

namespace buzz {
class XmppIqTask;
class XmppIqTaskManager;
}  // namespace buzz

class FileTransClient;

class FileRequestItem : public sigslot::has_slots<> {
 public:
  enum {
    E_STATE_NONE = 0,
    E_STATE_PROBE = 1,
    E_STATE_PROBE_FAIL = 2,
    E_STATE_PEER_OFFLINE = 3,
    E_STATE_REQUEST = 5,
    E_STATE_ACCEPT = 6,
    E_STATE_REFUSE = 7,
    E_STATE_REQUEST_FAIL = 8,
    E_STATE_CANCEL = 15,
  };

  // The sending (receiving false) or receiving form.
  FileRequestItem(buzz::XmppIqTaskManager* manager, unsigned int id,
                  const std::string& jid, const std::string& src,
                  bool receiving, unsigned long length);
  // The ftp form: src is the local path, dest the remote one; receiving
  // true is a download.
  FileRequestItem(buzz::XmppIqTaskManager* manager, unsigned int id,
                  const std::string& jid, const std::string& src,
                  const std::string& dest, bool receiving,
                  unsigned long length);
  ~FileRequestItem() override;

  // Where the own JID comes from (default: the process's client object).
  void SetClient(FileTransClient* client) { client_ = client; }

  // 1 the probe was sent, 0 the request IQ was sent, -1 sending failed.
  int SendReqeust();
  // 0 accept (with a new token), 1 refuse, 2 no answer: 0, or -1 when the
  // answer cannot be sent; any other value sends nothing and returns 0.
  int SendResponse(int answer);
  int SendFileCancel();
  // False (out unchanged) when a path or the peer is empty or the length 0.
  bool CreateItemToken(std::string& out);
  // The token a receiver forms for this request when it stores the file at
  // `dest` (empty when it could not form one).
  std::string ExpectedToken(const std::string& dest) const;
  bool IsSameRequest(const std::string& jid, const std::string& src,
                     bool receiving) const;
  // Stores and reports a new state; the current one is not reported again.
  void SetState(int state);

  unsigned int GetTransID() const { return id_; }
  const std::string& GetToken() const { return token_; }
  const std::string& GetPeerJID() const { return jid_; }
  const std::string& GetSrcFile() const { return src_; }
  const std::string& GetDestFile() const { return dest_; }
  unsigned long GetFileLength() const { return length_; }
  bool IsSender() const { return !receiving_; }
  bool IsFtp() const { return ftp_; }
  int GetState() const { return state_; }
  const std::string& GetIQID() const { return iq_id_; }
  // The act of the answer to this side's request ("" before it).
  const std::string& GetResponseAct() const { return act_; }
  void SetDestFile(const std::string& path) { dest_ = path; }
  void SetIQID(const std::string& iq_id) { iq_id_ = iq_id; }

  void OnProbeQueryTimeout(buzz::XmppIqTask* task);
  void OnProbeQueryComplete(buzz::XmppIqTask* task);
  void OnFileRequestTimeout(buzz::XmppIqTask* task);
  void OnFileRequestComplete(buzz::XmppIqTask* task);

  sigslot::signal1<FileRequestItem*> SignalResponse;
  sigslot::signal1<FileRequestItem*> SignalDestroy;
  sigslot::signal2<FileRequestItem*, int> SignalState;

 private:
  bool IsMine(buzz::XmppIqTask* task) const;

  buzz::XmppIqTaskManager* manager_;  // not owned
  bool ftp_;
  unsigned int id_;
  std::string jid_;
  std::string src_;
  std::string dest_;
  unsigned long length_;
  int state_;
  bool receiving_;
  std::string iq_id_;
  std::string act_;
  std::string token_;
  FileTransClient* client_;  // not owned
};
