/*
 * Pairs the message ids that the client object posts to its login thread with the records that
 * carry each kind's arguments. Every record derives from talk_base::MessageData, so a post can
 * carry it and the handler can reach it again through that base. Related kinds share one shape:
 * DownloadFileData, UploadFileData and InviteRemoteControlData only choose a constructor of their
 * base or set its flags. Strings that a chosen constructor does not take stay empty.
 */
#pragma once

// The payload records of the work posted to the login thread, one per kind;
// each owns its strings and the handler deletes it after use.

#include <memory>
#include <string>

#include "talk/base/messagequeue.h"
#include "talk/xmllite/xmlelement.h"

// Message ids of the client object on the login thread.
enum {
  // Values are grouped in tens by area: sign-in, sending, file transfer, remote control, heart
  // beat, remote files, ftp and pipes, stream proxy, sign-out, tests. Gaps are free, but a new
  // entry needs a value that no other entry holds, or the handler cannot tell the two apart.
  MSG_LOGIN = 0,
  MSG_LOGIN_COMPLETE = 1,
  MSG_XMPP_CLOSED = 3,
  MSG_SEND_MESSAGE = 10,
  MSG_UNINIT_P2P = 12,
  MSG_TRANS_FILE = 20,
  MSG_FILE_TRANS_STATE = 21,
  MSG_FILE_TRANS_PROGRESS = 22,
  MSG_SEND_LOCAL_FILE = 23,
  MSG_RESPONSE_FILE_REQUEST = 24,
  MSG_TERMINATE_FILE_TRANS = 25,
  MSG_DOWNLOAD_FILE = 26,
  MSG_UPLOAD_FILE = 27,
  MSG_REMOTE_CONTROL = 30,
  MSG_DISCONNECT_REMOTE_CONTROL = 31,
  MSG_TERMINATE_REMOTE_CONTROL = 32,
  MSG_ACCEPT_REMOTE_CONTROL = 33,
  MSG_INVITE_REMOTE_CONTROL = 34,
  MSG_HEART_BEAT = 40,
  MSG_INIT_REMOTE_FILE = 51,
  MSG_QUERY_REMOTE_FILE = 52,
  MSG_UNINIT_REMOTE_FILE = 53,
  MSG_QUERY_REMOTE_FTP = 60,
  MSG_CLOSE_REMOTE_FTP = 61,
  MSG_SESSION_PIPE_OPERATE = 62,
  MSG_SESSION_EXTEND_CONFIG = 63,
  MSG_QUERY_STREAM_PROXY = 70,
  MSG_CLOSE_STREAM_PROXY = 71,
  MSG_LOGOUT = 100,
  MSG_TEST_GET_FILE = 150,
  MSG_TEST_SET_FILE = 151,
  // Finishes a sign-in on its own thread before that thread is replaced or
  // the client object goes away.
  MSG_TEARDOWN = 200,
};

// Carries either raw text or a stanza. The text constructor leaves stanza null and the element
// constructor leaves text empty, so a handler can tell which was sent by checking stanza. Neither
// argument may be null: the text is turned into a std::string and the element is dereferenced.
struct SendMessageData : public talk_base::MessageData {
  explicit SendMessageData(const char* text) : text(text) {}
  // The stanza is a copy, so the caller keeps its element and may free it as soon as the post
  // returns.
  explicit SendMessageData(const buzz::XmlElement* element)
      : stanza(new buzz::XmlElement(*element)) {}
  std::unique_ptr<buzz::XmlElement> stanza;  // a deep copy, or null
  std::string text;
};

// text1 is the peer JID, text2 the local path and text3 the remote path, in the constructor's
// order. size, send and extra are stored as given.
struct FileTransData : public talk_base::MessageData {
  FileTransData(unsigned int id, const std::string& jid,
                const std::string& local, const std::string& remote,
                unsigned long size, bool send, int extra)
      : id(id), text1(jid), text2(local), text3(remote), size(size),
        send(send), extra(extra) {}
  unsigned int id;
  std::string text1, text2, text3;
  unsigned long size;
  bool send;
  int extra;
};

// The constructor that takes pwd marks the record as not a request. The one without pwd leaves pwd
// empty and sets isRequest. Both clear isInvite.
struct RemoteControlData : public talk_base::MessageData {
  RemoteControlData(int id, const std::string& uid, const std::string& pwd,
                    bool view_only, int mode)
      : id(id), uid(uid), pwd(pwd), viewOnly(view_only), isRequest(false),
        isInvite(false), mode(mode) {}
  RemoteControlData(int id, const std::string& uid, bool view_only, int mode)
      : id(id), uid(uid), viewOnly(view_only), isRequest(true),
        isInvite(false), mode(mode) {}
  int id;
  std::string uid;
  std::string pwd;
  bool viewOnly;
  bool isRequest;
  bool isInvite;
  int mode;
};

// Starts from the request constructor with mode 0 and then sets both flags, so an invite reads as
// a request with isInvite true.
struct InviteRemoteControlData : public RemoteControlData {
  InviteRemoteControlData(int id, const std::string& uid, bool view_only)
      : RemoteControlData(id, uid, view_only, 0) {
    isRequest = true;
    isInvite = true;
  }
};

// reason is 0 when the caller omits it.
struct FreeRemoteControlData : public talk_base::MessageData {
  explicit FreeRemoteControlData(unsigned int id, int reason = 0)
      : id(id), reason(reason) {}
  unsigned int id;
  int reason;
};

// Three shapes. (id, jid, path) fills text1 and text2. (id, answer) leaves all three strings
// empty. (id, jid, local, remote) fills all three. answer is 0 except in the answer constructor.
struct SendLocalFileData : public talk_base::MessageData {
  SendLocalFileData(unsigned int id, const std::string& jid,
                    const std::string& path)
      : id(id), text1(jid), text2(path), answer(0) {}
  SendLocalFileData(unsigned int id, int answer) : id(id), answer(answer) {}
  SendLocalFileData(unsigned int id, const std::string& jid,
                    const std::string& local, const std::string& remote)
      : id(id), text1(jid), text2(local), text3(remote), answer(0) {}
  unsigned int id;
  std::string text1, text2, text3;
  int answer;
};

// Same fields and constructor as the four-argument SendLocalFileData; only the type differs.
struct DownloadFileData : public SendLocalFileData {
  DownloadFileData(unsigned int id, const std::string& jid,
                   const std::string& local, const std::string& remote)
      : SendLocalFileData(id, jid, local, remote) {}
};

// Same layout as DownloadFileData; only the type differs.
struct UploadFileData : public SendLocalFileData {
  UploadFileData(unsigned int id, const std::string& jid,
                 const std::string& local, const std::string& remote)
      : SendLocalFileData(id, jid, local, remote) {}
};

struct TerminateFileTransData : public talk_base::MessageData {
  TerminateFileTransData(unsigned int id, int reason) : id(id), reason(reason) {}
  unsigned int id;
  int reason;
};

// The one-argument constructor leaves uid and pwd empty. No constructor sets extra, so it starts
// empty.
struct RemoteFtpData : public talk_base::MessageData {
  RemoteFtpData(unsigned int id, const std::string& uid, const std::string& pwd)
      : id(id), uid(uid), pwd(pwd) {}
  explicit RemoteFtpData(unsigned int id) : id(id) {}
  unsigned int id;
  std::string uid;
  std::string pwd;
  std::string extra;
};

// The five texts are stored in the order given.
struct FileManagerData : public talk_base::MessageData {
  FileManagerData(int id, const std::string& text1, const std::string& text2,
                  const std::string& text3, const std::string& text4,
                  const std::string& text5)
      : id(id), text1(text1), text2(text2), text3(text3), text4(text4),
        text5(text5) {}
  int id;
  std::string text1, text2, text3, text4, text5;
};

struct FileTransMsg : public talk_base::MessageData {
  FileTransMsg(unsigned int id, int state, int extra)
      : id(id), state(state), extra(extra) {}
  unsigned int id;
  int state;
  int extra;
};

// rate, transferred and total are kept as unsigned long, exactly as passed.
struct FileTransProgressMsg : public talk_base::MessageData {
  FileTransProgressMsg(unsigned int id, unsigned long rate,
                       unsigned long transferred, unsigned long total)
      : id(id), rate(rate), transferred(transferred), total(total) {}
  unsigned int id;
  unsigned long rate, transferred, total;
};
