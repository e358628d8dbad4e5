#pragma once

// One file moving through one tunnel stream, on either side: the sending
// side reads the local file and writes the tunnel in 2048-byte pieces, the
// receiving side reads the tunnel and writes the local file. It reports its
// state and progress (at most once a second, plus the last piece) and ends
// with a handshake over the tunnel's session: the receiver announces
// "complete" once every byte is on disk, the sender then terminates the
// session with "success".
// The receiver writes into a new hidden file beside the chosen path and
// renames it into place only once every announced byte is on disk; a
// transfer that ends otherwise removes it, so a cut transfer never leaves
// a short file under the chosen name nor harms a file already there.
// The flush to the disk before the rename runs on a thread of its own
// (FilePlacer), and "complete" goes out when it reports back: the thread
// that receives carries every other tunnel and the XMPP stream. A transfer
// that ends while the flush runs (a cancel, the sign-in ends, the peer
// ends it or oversends) no longer waits for it and gives the placement up:
// the file is removed and never renamed, and the end is reported as it
// was. If the rename came first, the file has its name and stays: the
// transfer did complete and reports 14, its session ended with "success".
// A receiver thus reports 14 exactly when the file has the chosen name.
//
// Owned by the FileTransManager, which creates it for a tunnel, forwards
// the session's state changes to it and deletes it when it asks to be
// released (a posted message, so the event that decided the end finishes
// first). The item owns the local file and the tunnel stream (closed and
// deleted at clean-up or destruction); the session is the tunnel client's.
// Login thread only; no lock.

#include <cstddef>
#include <memory>
#include <string>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/client/session.h"

namespace talk_base {
class FileStream;
class SignalThread;
class StreamInterface;
class Thread;
}  // namespace talk_base

class FilePlacer;
class FileTransManager;

class FileTransItem : public sigslot::has_slots<>,
                      public talk_base::MessageHandler {
 public:
  enum {
    E_STATE_NONE = 0,
    E_STATE_INIT = 10,
    E_STATE_CONNECTING = 11,
    E_STATE_ESTABISHED = 12,
    E_STATE_SEND_COMPLETE = 13,
    E_STATE_COMPLETE = 14,
    E_STATE_CANCEL = 15,
    E_STATE_TERMINATE = 16,
    E_STATE_DISCONNECT = 17,
    E_STATE_FILE_ERROR = 18,
  };
  enum { MSG_CANCEL = 0, MSG_DELETE = 1 };
  static constexpr size_t kBufferSize = 2048;

  explicit FileTransItem(FileTransManager* owner);
  ~FileTransItem() override;

  // Stores the transfer's facts; state 10. Always 0.
  int InitFileItem(unsigned int id, const std::string& token,
                   const std::string& path, bool sending,
                   unsigned long length);
  // Keeps the session (may be null) and hears its info messages.
  void SetSession(cricket::Session* session);
  // Takes the tunnel stream over and opens the local file: 0, or -1 when
  // the stream is already closed.
  int ProcessStream(talk_base::StreamInterface* stream);

  void OnStreamEvent(talk_base::StreamInterface* stream, int events,
                     int error);
  void OnSessionState(cricket::Session* session,
                      cricket::BaseSession::State state);
  void OnSessionError(cricket::Session*, int) {}
  void OnSessionInfoMessage(cricket::Session* session,
                            const buzz::XmlElement* action);

  // Ends the transfer on a later turn of the thread; 0.
  int CancelTransfer();
  // Ends the transfer now, because the sign-in that carries it ends: state
  // 16 unless it had completed (or its received file has its name: 14),
  // the session (while it still exists) ended with an error reason ("success"
  // after 14), then the clean-up (17). The owner deletes the item next.
  void StopTransfer();
  // The session is about to be destroyed: the item never touches it again.
  void OnSessionDestroy(cricket::Session* session);
  void OnMessage(talk_base::Message* msg) override;
  // Asks the owner to delete the item (without one: deletes it at once).
  void Release();

  unsigned int GetItemID() const { return id_; }
  talk_base::StreamInterface* GetStream() const { return stream_.get(); }
  cricket::Session* GetSession() const { return session_; }
  std::string GetItemToken() const { return token_; }
  void SetItemToken(const std::string& token) { token_ = token; }
  int GetState() const { return state_; }
  bool IsSending() const { return sending_; }
  unsigned long GetTransferred() const { return transferred_; }
  // True while the received file is being flushed into place.
  bool IsPlacing() const { return placer_ != nullptr; }

  sigslot::signal1<FileTransItem*> SignalDestroy;
  sigslot::signal2<FileTransItem*, int> SignalState;
  sigslot::signal4<FileTransItem*, unsigned long, unsigned long,
                   unsigned long>
      SignalProgress;

 private:
  void SetState(int state);
  void SendPump();
  void StreamToFile();
  // After every counted piece.
  void UpdateProgress();
  // Every announced byte is written: hands the file to a FilePlacer. False
  // when there is no file to place (the item is then released).
  bool OnFileRecvComplete();
  // The FilePlacer's result, on this thread: "complete" to the sender, or a
  // file error.
  void OnFilePlaced(talk_base::SignalThread* placer);
  // The file could not be put in place: a file error, and the item goes.
  void OnPlaceFailed(int error);
  // Bytes the tunnel sent past the announced length: never written.
  void OnOverrun();
  // For a receiver being ended: true when its file has the chosen name
  // (then it stays, and the transfer has completed); false when it never
  // will (a placement under way is given up and its thread removes the
  // file). Always false on the sending side.
  bool FileInPlace();
  // The file has its name as the transfer is being ended: 14, the session
  // (while held) ended as a completed one, and the item goes.
  void EndComplete();
  // Closes the local file; a receiver's unfinished file is removed.
  void CloseLocalFile();
  // Stops hearing the session and forgets it; the held session, or null.
  cricket::Session* ForgetSession();
  void Cleanup();

  unsigned int id_;
  FileTransManager* owner_;  // not owned
  talk_base::Thread* m_lpWorkingThread;
  std::unique_ptr<talk_base::StreamInterface> stream_;
  // A stream closed inside one of its own events waits here until the item
  // goes, so the emitting stream is never deleted under its own feet.
  std::unique_ptr<talk_base::StreamInterface> closed_stream_;
  cricket::Session* session_;  // not owned
  bool sending_;
  std::string path_;
  unsigned long total_;
  unsigned long transferred_;
  std::unique_ptr<talk_base::FileStream> file_;
  // The receiver's file until it is renamed into place (empty otherwise).
  std::string temp_path_;
  char buffer_[kBufferSize];
  size_t held_;
  uint32_t start_time_;
  unsigned long last_bytes_;
  uint32_t last_time_;
  double fraction_;
  double rate_;
  int state_;
  std::string token_;
  // Every announced byte was written (the file may still be on its way
  // into place).
  bool received_all_;
  // The file has its chosen name, on the disk.
  bool placed_;
  // The flush under way, or null. Given up and let go (GiveUp, Destroy)
  // when the transfer ends first; never deleted here.
  FilePlacer* placer_;
};
