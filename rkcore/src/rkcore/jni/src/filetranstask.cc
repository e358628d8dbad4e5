/*
 * Builds the "rk:file" set IQ that offers a file or asks the peer for an ftp-style transfer, then
 * reads the peer's answer into the fields the getters return. The constructor that was called
 * fixes ftp_, and QuerySendStanza uses it to choose the layout; in the ftp form download_ decides
 * which path is the source and which is the destination. IsMyResponse matches on the id alone, and
 * OnIqResponse then sets act_, token_, remote_ and length_. The getters hold answer data only
 * after OnIqResponse has run.
 */
#include "rkcore/src/rkcore/jni/src/filetranstask.h"

#include <cstdio>
#include <cstdlib>

#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/fileutils.h"
#include "talk/base/pathutils.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

namespace {

void AddTextChild(XmlElement* parent, const StaticQName& name,
                  const std::string& text) {
  XmlElement* child = new XmlElement(name);
  child->SetBodyText(text);
  parent->AddElement(child);
}

// The size as decimal text, printed through a cast to signed long.
std::string SignedText(unsigned long n) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%ld", static_cast<long>(n));
  return buf;
}

}  // namespace

// Only a backslash separates. "C:\\dir\\a b.txt" gives "a b.txt", "/home/u/f" comes back whole,
// and a path that ends in a backslash gives an empty name.
std::string FileTransNameOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The send form: remote_ stays empty and download_ is never read.
FileTransTask::FileTransTask(XmppIqTaskManager* manager, unsigned int id,
                             const std::string& jid, const std::string& local,
                             unsigned long length)
    : XmppIqTask(manager),
      trans_id_(id),
      jid_(jid),
      local_(local),
      length_(length),
      ftp_(false),
      download_(false) {}

FileTransTask::FileTransTask(XmppIqTaskManager* manager, unsigned int id,
                             const std::string& jid, const std::string& local,
                             const std::string& remote, bool download,
                             unsigned long length)
    : XmppIqTask(manager),
      trans_id_(id),
      jid_(jid),
      local_(local),
      remote_(remote),
      length_(length),
      ftp_(true),
      download_(download) {}

// The id comes from the manager; a task made without one sends id="". The caller owns the returned
// element.
XmlElement* FileTransTask::QuerySendStanza() {
  XmlElement* iq = new XmlElement(QN_IQ);
  iq->AddAttr(QN_ID, GetTaskIDStr());
  iq->AddAttr(QN_TO, jid_);
  iq->AddAttr(QN_TYPE, STR_SET);
  // The second argument makes rk declare its own namespace, which prints as xmlns="rk:file".
  XmlElement* rk = new XmlElement(tamo::QN_RK_FILE_RK, true);
  if (ftp_) {
    // On a download the peer's path is the source and the local path the destination; on an upload
    // the two swap. The name shown to the peer is always taken from the source.
    const std::string& src = download_ ? remote_ : local_;
    const std::string& dest = download_ ? local_ : remote_;
    rk->AddAttr(tamo::QN_ACT, download_ ? "download" : "upload");
    rk->AddAttr(tamo::QN_TYPE, "file");
    rk->AddAttr(tamo::QN_ID, GetUIntStr(trans_id_));
    rk->AddAttr(tamo::QN_ENTRY, "ftp");
    AddTextChild(rk, tamo::QN_RK_FILE_NAME, FileTransNameOf(src));
    AddTextChild(rk, tamo::QN_RK_FILE_SRC, src);
    AddTextChild(rk, tamo::QN_RK_FILE_DEST, dest);
    AddTextChild(rk, tamo::QN_RK_FILE_SIZE, SignedText(length_));
  } else {
    // The send form has neither a dest child nor an entry attribute.
    rk->AddAttr(tamo::QN_ACT, "send");
    rk->AddAttr(tamo::QN_TYPE, "file");
    rk->AddAttr(tamo::QN_ID, GetUIntStr(trans_id_));
    AddTextChild(rk, tamo::QN_RK_FILE_NAME, FileTransNameOf(local_));
    AddTextChild(rk, tamo::QN_RK_FILE_SRC, local_);
    AddTextChild(rk, tamo::QN_RK_FILE_SIZE, SignedText(length_));
  }
  iq->AddElement(rk);
  return iq;
}

// Only the id is compared. The type and sender are not, so an error iq or an answer from another
// JID also completes the request.
bool FileTransTask::IsMyResponse(const XmlElement* stanza) {
  return stanza != nullptr && stanza->Name() == QN_IQ &&
         stanza->HasAttr(QN_ID) && stanza->Attr(QN_ID) == id_;
}

void FileTransTask::OnIqResponse(const XmlElement* stanza) {
  const std::string& type = stanza->Attr(QN_TYPE);
  // An error is checked before anything else, so the rk payload of an error iq is never read and
  // token and remote keep their old values.
  if (type == STR_ERROR) {
    act_ = "error";
    return;
  }
  // A type other than result, or an rk in another namespace, gives "unknown".
  const XmlElement* rk =
      type == STR_RESULT ? stanza->FirstNamed(tamo::QN_RK_FILE_RK) : nullptr;
  if (rk == nullptr) {
    act_ = "unknown";
    return;
  }
  // This is empty when the rk has no act attribute.
  act_ = rk->Attr(tamo::QN_ACT);
  // The token and dest replace the stored values only when present, so an ftp task keeps the
  // remote path it was built with.
  if (const XmlElement* token = rk->FirstNamed(tamo::QN_RK_FILE_TOKEN))
    token_ = token->BodyText();
  if (const XmlElement* dest = rk->FirstNamed(tamo::QN_RK_FILE_DEST))
    remote_ = dest->BodyText();
  // Only an entry="ftp" answer can change the length.
  if (rk->Attr(tamo::QN_ENTRY) != "ftp")
    return;
  // A download takes the peer's size, parsed with atol; without a size element the length stays as
  // it was.
  if (ftp_ && download_) {
    if (const XmlElement* size = rk->FirstNamed(tamo::QN_RK_FILE_SIZE))
      length_ = static_cast<unsigned long>(atol(size->BodyText().c_str()));
    return;
  }
  // Every other form takes the size of the local file on disk, e.g. 11 for an 11-byte file even
  // when the answer says 7. If the file cannot be read, the length is left unchanged.
  uint64_t size = 0;
  if (talk_base::Filesystem::GetFileSize(talk_base::Pathname(local_), &size))
    length_ = static_cast<unsigned long>(size);
}

}  // namespace buzz
