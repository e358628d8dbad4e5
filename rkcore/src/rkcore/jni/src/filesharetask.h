#pragma once

// One command of file-share browsing ("ovra:files:share"): the request
// carries the command serialised as the text of its <u> element, the
// answer comes back the same way. Command 0 is the password check, whose
// answer is reported here; the answers of commands 2 to 6 go to the data
// callback; command 1 is not read. No time-out. Made with new; the IQ
// request framework deletes it. Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"

namespace buzz {

class IFileShareDataCallback {
 public:
  virtual ~IFileShareDataCallback() {}
  // The text of the answer's <u>, valid during the call.
  virtual int OnFileShareDataResponse(const std::string& data) = 0;
};

class FileShareRequestTask : public XmppIqTask {
 public:
  FileShareRequestTask(XmppIqTaskManager* manager, int command, int trade_id,
                       const std::string& jid);

  void SetPwdMD5(const std::string& digest) { digest_ = digest; }
  void SetParam(const std::string& param) { param_ = param; }
  void SetDataCallback(IFileShareDataCallback* callback) {
    callback_ = callback;
  }

  XmlElement* QuerySendStanza() override;
  // An iq with this id holding the share query; an inner answer of Type
  // "Ack" only acknowledges, the request keeps waiting.
  bool IsMyResponse(const XmlElement* stanza) override;
  void OnIqResponse(const XmlElement* stanza) override;

  XmlElement* CreateUNode();
  XmlElement* CreateDNode();

 private:
  int command_;
  int trade_id_;
  std::string jid_;
  std::string digest_;
  std::string param_;
  IFileShareDataCallback* callback_;  // not owned
};

}  // namespace buzz

// Hands a file-share or remote file manager answer to the application's
// remote-file response callback (nothing without one).
void OnRemoteFileResponse(const char* peer, unsigned int id, int code,
                          void* data);
