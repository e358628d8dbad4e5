#pragma once

// The "rk:file" IQs that agree on a peer file transfer before any byte
// moves: the offer or ftp request with the reading of its answer
// (FileTransTask), the answer to an incoming offer (FileResponseTask, in
// fileresponsetask.h) and the withdrawal of an offer (FileCancelTask, in
// filecanceltask.h). Each is a request of the XmppIqTaskManager; the
// creator allocates it with new and the framework deletes it.
// Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"

namespace buzz {

class XmlElement;

// The file name the peer is shown: the text after the last backslash; a
// path without one (forward slashes included) is its own name.
std::string FileTransNameOf(const std::string& path);

class FileTransTask : public XmppIqTask {
 public:
  // The send form: an offer of the file at `local` (act "send").
  FileTransTask(XmppIqTaskManager* manager, unsigned int id,
                const std::string& jid, const std::string& local,
                unsigned long length);
  // The ftp form: a download (the requester receives `remote` into `local`)
  // or an upload (the requester sends `local` to `remote`).
  FileTransTask(XmppIqTaskManager* manager, unsigned int id,
                const std::string& jid, const std::string& local,
                const std::string& remote, bool download,
                unsigned long length);

  XmlElement* QuerySendStanza() override;
  // Any iq with this request's id, whatever its type and sender.
  bool IsMyResponse(const XmlElement* stanza) override;
  // Reads act ("error" for an IQ error, "unknown" without an rk answer),
  // token, dest and, in the ftp form, the size.
  void OnIqResponse(const XmlElement* stanza) override;

  const std::string& GetResponseAct() const { return act_; }
  const std::string& GetToken() const { return token_; }
  const std::string& GetRemoteFile() const { return remote_; }
  unsigned long GetFileLength() const { return length_; }

 private:
  unsigned int trans_id_;
  std::string jid_;
  std::string local_;
  std::string remote_;
  unsigned long length_;
  bool ftp_;
  bool download_;
  std::string act_;
  std::string token_;
};

}  // namespace buzz
