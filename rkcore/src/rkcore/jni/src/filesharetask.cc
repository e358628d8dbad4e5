/*
 * Builds file-share iq requests to a peer and reads their answers. The command number selects
 * password authentication (0) or a remote-file command (1 to 5). The inner request travels as
 * serialized XML text inside a u element, next to a d element that describes a path. Replies are
 * matched by iq id, and inner elements of Type Ack are passed over. The authentication outcome
 * goes to the global remote-file callback as 0 or -2. For commands 2 and above, the raw u text
 * goes to callback_. digest_ and param_ are read as they stand when the stanza is built.
 */
#include "rkcore/src/rkcore/jni/src/filesharetask.h"

#include <memory>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

// Forwards a result to the global remote-file callback and does nothing when none is registered.
void OnRemoteFileResponse(const char* peer, unsigned int id, int code,
                          void* data) {
  if (g_lpFuncOnRemoteFileCallback != nullptr)
    g_lpFuncOnRemoteFileCallback(peer, id, code, data);
}

namespace buzz {

namespace {

// The attribute name Path in no namespace, used on RemoteFiles for deletion.
const StaticQName kQnPathUpper = {"", "Path"};

// The folder part of a "\"-separated path (the whole text without one).
std::string ParentOf(const std::string& path) {
  // For example, C:\dir\a.txt gives C:\dir here and a.txt from NameOf. With no backslash, both
  // return the whole text.
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The inner element that <u> carries as text, or null.
XmlElement* InnerOf(const XmlElement* stanza) {
  const XmlElement* query =
      stanza != nullptr ? stanza->FirstNamed(tamo::QN_FILE_SHARE_QUERY)
                        : nullptr;
  const XmlElement* u =
      query != nullptr ? query->FirstNamed(tamo::QN_FILE_SHARE_U) : nullptr;
  // The body text of u is itself XML. ForStr parses it into a new element that the caller owns and
  // frees.
  return u != nullptr ? XmlElement::ForStr(u->BodyText()) : nullptr;
}

}  // namespace

FileShareRequestTask::FileShareRequestTask(XmppIqTaskManager* manager,
                                           int command, int trade_id,
                                           const std::string& jid)
    : XmppIqTask(manager),
      command_(command),
      trade_id_(trade_id),
      jid_(jid),
      callback_(nullptr) {
  // Only Begin is dropped after sending. The other commands keep the task so that OnIqResponse
  // gets their answer.
  if (command_ == 1)
    delete_after_send_ = true;
}

XmlElement* FileShareRequestTask::QuerySendStanza() {
  XmlElement* iq = new XmlElement(QN_IQ);
  iq->AddAttr(QN_TO, jid_);
  iq->AddAttr(QN_ID, GetTaskIDStr());
  iq->AddAttr(QN_TYPE, STR_GET);
  XmlElement* query = new XmlElement(tamo::QN_FILE_SHARE_QUERY, true);
  query->AddElement(CreateUNode());
  query->AddElement(CreateDNode());
  iq->AddElement(query);
  return iq;
}

XmlElement* FileShareRequestTask::CreateUNode() {
  XmlElement* u = new XmlElement(tamo::QN_FILE_SHARE_U);
  const std::string trade = std::to_string(trade_id_);
  // The inner element is only serialized into the text of u, so it is freed here. Commands outside
  // 0 to 5 leave u empty.
  std::unique_ptr<XmlElement> inner;
  if (command_ == 0) {
    inner.reset(new XmlElement(tamo::QN_FAUTH));
    inner->AddAttr(tamo::QN_CMD, "PwdAuth");
    inner->AddAttr(tamo::QN_AUTHOPWD, digest_);
    inner->AddAttr(tamo::QN_TRADEID, trade);
  } else if (command_ >= 1 && command_ <= 5) {
    // Commands 2, 3 and 4 all send GetRemoteDir and differ only in the FilePath Type set below.
    const char* cmd = command_ == 1   ? "Begin"
                      : command_ == 5 ? "Del"
                                      : "GetRemoteDir";
    inner.reset(new XmlElement(tamo::QN_FREMOTE));
    inner->AddAttr(tamo::QN_CMD, cmd);
    inner->AddAttr(tamo::QN_AUTHOPWD, digest_);
    inner->AddAttr(tamo::QN_TRADEID, trade);
    XmlElement* files = new XmlElement(tamo::QN_REMOTEFILES);
    if (command_ == 1) {
      files->SetBodyText("Begin");
    } else if (command_ == 5) {
      // Deletion splits param_ into the folder, as the Path attribute, and the name, as the
      // FilePath text.
      files->AddAttr(kQnPathUpper, ParentOf(param_));
      XmlElement* path = new XmlElement(tamo::QN_FILEPATH);
      path->SetBodyText(NameOf(param_));
      files->AddElement(path);
    } else {
      XmlElement* path = new XmlElement(tamo::QN_FILEPATH);
      const char* type = command_ == 2 ? "MyComputer"
                         : command_ == 3 ? "Disk"
                                         : "Folder";
      path->AddAttr(tamo::QN_Type, type);
      // MyComputer sends its own name as the path; Disk and Folder send param_ as it stands.
      path->SetBodyText(command_ == 2 ? "MyComputer" : param_);
      files->AddElement(path);
    }
    inner->AddElement(files);
  }
  if (inner)
    u->SetBodyText(inner->Str());
  return u;
}

XmlElement* FileShareRequestTask::CreateDNode() {
  XmlElement* d = new XmlElement(tamo::QN_FILE_SHARE_D);
  std::string path;
  // Path is MyComputer for command 2, the folder of param_ for 5 and 6, and empty otherwise. The
  // other attributes are fixed.
  if (command_ == 2)
    path = "MyComputer";
  else if (command_ == 5 || command_ == 6)
    path = ParentOf(param_);
  d->AddAttr(tamo::QN_PATH, path);
  d->AddAttr(tamo::QN_SIZE, "0");
  d->AddAttr(tamo::QN_OBJS, "0");
  d->AddAttr(tamo::QN_CTM, "0");
  d->AddAttr(tamo::QN_MTM, "0");
  d->AddAttr(tamo::QN_TYPE, "D");
  return d;
}

bool FileShareRequestTask::IsMyResponse(const XmlElement* stanza) {
  // Only an iq carrying this task's id can match.
  if (stanza == nullptr || stanza->Name() != QN_IQ ||
      stanza->Attr(QN_ID) != id_)
    return false;
  const XmlElement* query = stanza->FirstNamed(tamo::QN_FILE_SHARE_QUERY);
  if (query == nullptr)
    return false;
  // A query without u matches. With u, an inner element whose Type is Ack does not match, while
  // text that fails to parse still matches.
  if (query->FirstNamed(tamo::QN_FILE_SHARE_U) == nullptr)
    return true;
  std::unique_ptr<XmlElement> inner(InnerOf(stanza));
  return !inner || inner->Attr(tamo::QN_Type) != "Ack";
}

void FileShareRequestTask::OnIqResponse(const XmlElement* stanza) {
  if (command_ == 0) {
    std::unique_ptr<XmlElement> inner(InnerOf(stanza));
    const XmlElement* value =
        inner ? inner->FirstNamed(tamo::QN_RETURNVALUE) : nullptr;
    // Anything but a ReturnValue of AuthPass, including a missing or unparsable inner element,
    // reports -2 against the trade id.
    int code = value != nullptr && value->BodyText() == "AuthPass" ? 0 : -2;
    OnRemoteFileResponse(jid_.c_str(), static_cast<unsigned int>(trade_id_),
                         code, nullptr);
    return;
  }
  // Begin and negative commands report nothing, and the later commands need callback_ to report.
  if (command_ < 2 || callback_ == nullptr)
    return;
  const XmlElement* query = stanza->FirstNamed(tamo::QN_FILE_SHARE_QUERY);
  const XmlElement* u =
      query != nullptr ? query->FirstNamed(tamo::QN_FILE_SHARE_U) : nullptr;
  // The body of u, still serialized XML, goes to the callback unparsed.
  if (u != nullptr)
    callback_->OnFileShareDataResponse(u->BodyText());
}

}  // namespace buzz
