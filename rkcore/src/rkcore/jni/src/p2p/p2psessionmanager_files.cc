// The hub's file-transfer tunnels: the descriptions it opens them with and
// the routing of the ones that come in.

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"

// File-transfer tunnels.

int P2PSessionManager::OpenFileTunnel(int task, const std::string& jid,
                                      buzz::XmlElement* desc, bool ex,
                                      const std::string& local, bool sender,
                                      unsigned long size,
                                      const std::string& token) {
  std::unique_ptr<buzz::XmlElement> owned(desc);
  buzz::Jid peer(jid);
  if (!peer.IsFull() || tunnel_client_ == nullptr)
    return -1;
  std::string text = desc->Str();
  cricket::TunnelSession* tunnel = tunnel_client_->CreateTunnelEx(peer, text);
  if (tunnel == nullptr)
    return -1;
  // A bulk one-way stream: no tail of a write waits for a delayed
  // acknowledgement (the accepting side sets the same on its end).
  SetTunnelNoDelay(tunnel);
  talk_base::StreamInterface* stream = tunnel->GetStream();
  // The plain form hands the transfer no session.
  cricket::Session* session = ex ? tunnel->GetSession() : nullptr;
  return file_trans_.NewStreamCreate(task, stream, session, local, sender,
                                     size, token);
}

namespace {

buzz::XmlElement* FileTransChild(buzz::XmlElement* parent,
                                 const buzz::StaticQName& name,
                                 const std::string& text) {
  buzz::XmlElement* child = new buzz::XmlElement(name);
  child->SetBodyText(text);
  parent->AddElement(child);
  return child;
}

// The file-transfer description every request starts with: what the far
// side does ("recv" or "send") and from where to where; the caller adds the
// rest in the order the far side expects.
buzz::XmlElement* FileTransDescription(const char* act, const std::string& src,
                                       const std::string& dest) {
  buzz::XmlElement* desc = new buzz::XmlElement(tamo::QN_FILETRANS, true);
  FileTransChild(desc, tamo::QN_FILETRANS_ACT, act);
  FileTransChild(desc, tamo::QN_FILETRANS_SRC, src);
  FileTransChild(desc, tamo::QN_FILETRANS_DEST, dest);
  return desc;
}

// The size of a file we send, written signed as senders always have.
std::string SentSizeText(unsigned long size) {
  char number[32];
  snprintf(number, sizeof(number), "%ld", static_cast<long>(size));
  return number;
}

}  // namespace

int P2PSessionManager::SetFile(int task, const std::string& jid,
                               const std::string& local,
                               const std::string& remote, unsigned long size) {
  buzz::XmlElement* desc = FileTransDescription("recv", local, remote);
  FileTransChild(desc, tamo::QN_FILETRANS_SIZE, SentSizeText(size));
  return OpenFileTunnel(task, jid, desc, false, local, true, size, "");
}

int P2PSessionManager::SetFile2(int task, const std::string& jid,
                                const std::string& local,
                                const std::string& remote, unsigned long size,
                                const std::string& token) {
  buzz::XmlElement* desc = FileTransDescription("recv", local, remote);
  FileTransChild(desc, tamo::QN_FILETRANS_TOKEN, token);
  FileTransChild(desc, tamo::QN_FILETRANS_SIZE, SentSizeText(size));
  return OpenFileTunnel(task, jid, desc, true, local, true, size, "");
}

int P2PSessionManager::GetFile(int task, const std::string& jid,
                               const std::string& local,
                               const std::string& remote, unsigned long size,
                               const std::string& token) {
  buzz::XmlElement* desc = FileTransDescription("send", remote, local);
  desc->AddAttr(tamo::QN_ID, GetUIntStr(static_cast<unsigned int>(task)));
  FileTransChild(desc, tamo::QN_FILETRANS_SIZE, GetULongStr(size));
  FileTransChild(desc, tamo::QN_FILETRANS_TOKEN, token);
  return OpenFileTunnel(task, jid, desc, true, local, false, size, token);
}

