#pragma once
// The viewer's "rk:filemanager" query: asks the far client whether a key
// (its authorisation code, in the 32-character form) admits this client to
// its file manager, and reads the answer's `ret` and token. Without a key
// the bare "request" form goes out, which the far side never answers. The
// query has no time limit: it stays pending until its session closes.
//
// Login thread only; owned by its XmppIqTaskManager (auto-delete).

#include <string>

#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"

namespace buzz {

class RemoteFtpTask : public XmppIqTask {
 public:
  RemoteFtpTask(XmppIqTaskManager* manager, const char* destination);
  RemoteFtpTask(XmppIqTaskManager* manager, const char* destination,
                const char* key);

  XmlElement* QuerySendStanza() override;
  void OnIqResponse(const XmlElement* stanza) override;

  const std::string& GetToken() const { return m_strToken; }
  const std::string& GetRet() const { return m_strRet; }

 protected:
  std::string m_strDestination;
  std::string m_strKey;
  std::string m_strRet;
  std::string m_strToken;
};

}  // namespace buzz
