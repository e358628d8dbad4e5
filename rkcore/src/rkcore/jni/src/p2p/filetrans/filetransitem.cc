/*
 * Runs one transfer over a tunnel stream within a session. ProcessStream opens the local file: the
 * file itself for sending, or a new sibling temporary file for receiving. OnStreamEvent then
 * drives SendPump (file to tunnel) or StreamToFile (tunnel to file) through buffer_ and held_.
 * Once a receiver has every announced byte, a FilePlacer thread puts the file under its name, and
 * only after it reports success is "complete" sent to the peer. Session info, terminate states,
 * cancel messages and the destructor settle the end through FileInPlace. Release hands the item to
 * the owner or deletes it.
 */
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransitem.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rkcore/src/rkcore/jni/src/debuglog.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/fileplacer.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "talk/base/common.h"
#include "talk/base/filestream.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/xmllite/xmlelement.h"

namespace {

// Names for the debug log; any other state, such as FILE_ERROR, gives "".
const char* StateName(int state) {
  switch (state) {
    case FileTransItem::E_STATE_NONE: return "E_STATE_NONE";
    case FileTransItem::E_STATE_INIT: return "E_STATE_INIT";
    case FileTransItem::E_STATE_CONNECTING: return "E_STATE_CONNECTING";
    case FileTransItem::E_STATE_ESTABISHED: return "E_STATE_ESTABISHED";
    case FileTransItem::E_STATE_SEND_COMPLETE: return "E_STATE_SEND_COMPLETE";
    case FileTransItem::E_STATE_COMPLETE: return "E_STATE_COMPLETE";
    case FileTransItem::E_STATE_CANCEL: return "E_STATE_CANCEL";
    case FileTransItem::E_STATE_TERMINATE: return "E_STATE_TERMINATE";
    case FileTransItem::E_STATE_DISCONNECT: return "E_STATE_DISCONNECT";
    default: return "";
  }
}

const buzz::StaticQName kQnComplete = {cricket::NS_GINGLE, "complete"};
const buzz::StaticQName kQnSuccess = {cricket::NS_GINGLE, "success"};
const buzz::StaticQName kQnCancel = {cricket::NS_GINGLE, "cancel"};

}  // namespace

FileTransItem::FileTransItem(FileTransManager* owner)
    : id_(0),
      owner_(owner),
      m_lpWorkingThread(nullptr),
      session_(nullptr),
      sending_(false),
      total_(0),
      transferred_(0),
      held_(0),
      start_time_(0),
      last_bytes_(0),
      last_time_(0),
      fraction_(0),
      rate_(0),
      state_(E_STATE_NONE),
      received_all_(false),
      placed_(false),
      placer_(nullptr) {
  memset(buffer_, 0, sizeof(buffer_));
}

FileTransItem::~FileTransItem() {
  LOG(LS_INFO) << "FileTransItem::~FileTransItem(void)";
  // If the item is destroyed before it ended, but its file already has its name, it still reports
  // COMPLETE and terminates the session it held.
  if (state_ < E_STATE_COMPLETE && FileInPlace()) {
    SetState(E_STATE_COMPLETE);
    if (cricket::Session* held = ForgetSession())
      held->Terminate();
  }
  if (placer_ != nullptr) {
    // Only a safety net: every end lets its placer go first (FileInPlace).
    placer_->GiveUp();
    placer_->Destroy(false);
    placer_ = nullptr;
  }
  Cleanup();
  // Emitted last, after Cleanup has closed the stream, session and file.
  SignalDestroy(this);
}

int FileTransItem::InitFileItem(unsigned int id, const std::string& token,
                                const std::string& path, bool sending,
                                unsigned long length) {
  id_ = id;
  token_ = token;
  path_ = path;
  sending_ = sending;
  total_ = length;
  SetState(E_STATE_INIT);
  return 0;
}

void FileTransItem::SetSession(cricket::Session* session) {
  // Records the thread; CancelTransfer asserts it was set.
  m_lpWorkingThread = talk_base::Thread::Current();
  session_ = session;
  if (session_ != nullptr)
    session_->SignalInfoMessage.connect(this,
                                        &FileTransItem::OnSessionInfoMessage);
}

// Returns 0 also when the file fails to open (state FILE_ERROR). Returns -1 for a null or closed
// stream.
int FileTransItem::ProcessStream(talk_base::StreamInterface* stream) {
  SetState(E_STATE_CONNECTING);
  stream_.reset(stream);
  // Every counter is reset, so a reused item starts from zero.
  transferred_ = 0;
  last_bytes_ = 0;
  held_ = 0;
  rate_ = 0;
  fraction_ = 0;
  received_all_ = false;
  placed_ = false;
  start_time_ = talk_base::Time();
  memset(buffer_, 0, sizeof(buffer_));

  file_.reset(new talk_base::FileStream());
  int error = 0;
  bool opened = sending_ ? file_->Open(path_, "rb", &error)
                         : file_->OpenNewSibling(path_, &temp_path_, &error);
  if (!opened) {
    file_.reset();
    SetState(E_STATE_FILE_ERROR);
    // stream_ was already taken over above, so Cleanup closes it too.
    Cleanup();
    return 0;
  }
  if (!stream_)
    return -1;
  stream_->SignalEvent.connect(this, &FileTransItem::OnStreamEvent);
  talk_base::StreamState state = stream_->GetState();
  if (state == talk_base::SS_CLOSED) {
    fprintf(stderr, "Failed to establish P2P tunnel\n");
    if (state_ < E_STATE_DISCONNECT)
      SetState(E_STATE_DISCONNECT);
    return -1;
  }
  // An already open stream is handled as if open, read and write had just fired, so pumping starts
  // at once.
  if (state == talk_base::SS_OPEN)
    OnStreamEvent(stream_.get(),
                  talk_base::SE_OPEN | talk_base::SE_READ | talk_base::SE_WRITE,
                  0);
  return 0;
}

void FileTransItem::OnStreamEvent(talk_base::StreamInterface* stream,
                                  int events, int error) {
  // Events from any other stream, such as the closed one kept in closed_stream_, are ignored.
  if (stream == nullptr || stream != stream_.get())
    return;
  if (events & talk_base::SE_CLOSE) {
    if (error == 0)
      printf("Tunnel closed normally\n");
    else
      printf("Tunnel closed with error: %d\n", error);
    // A tunnel that ends while bytes are still owed would leave the item
    // waiting forever: the transfer has failed.
    bool owed = sending_ ? state_ < E_STATE_SEND_COMPLETE : !received_all_;
    if (owed || (error != 0 && state_ < E_STATE_COMPLETE))
      Release();
    return;
  }
  if (events & talk_base::SE_OPEN) {
    printf("Tunnel connected\n");
    SetState(E_STATE_ESTABISHED);
    // Nothing will ever arrive for an empty file: it is complete now.
    if (!sending_ && total_ == 0 && !received_all_ && file_) {
      if (!OnFileRecvComplete())
        return;
    }
  }
  if (sending_) {
    if (events & talk_base::SE_WRITE)
      SendPump();
  } else if (events & talk_base::SE_READ) {
    StreamToFile();
  }
}

// Each round first writes out the held_ bytes, then refills buffer_ from the file up to
// kBufferSize. It repeats until the tunnel blocks, the file ends or an error occurs.
void FileTransItem::SendPump() {
  LOG(LS_VERBOSE) << "Tunnel SE_WRITE";
  if (!stream_)
    return;
  for (;;) {
    size_t pos = 0;
    while (pos < held_) {
      size_t written = 0;
      int error = 0;
      talk_base::StreamResult result =
          stream_->Write(buffer_ + pos, held_ - pos, &written, &error);
      if (result == talk_base::SR_SUCCESS) {
        pos += written;
        transferred_ += written;
        UpdateProgress();
        continue;
      }
      if (result == talk_base::SR_BLOCK) {
        // Moves the unsent tail to the front. With held_ 100 and pos 30, 70 bytes move and held_
        // becomes 70; the next SE_WRITE resumes there.
        memmove(buffer_, buffer_ + pos, held_ - pos);
        held_ -= pos;
        LOG(LS_VERBOSE) << "Tunnel write block";
        return;
      }
      if (result == talk_base::SR_EOS)
        printf("Tunnel closed unexpectedly on write\n");
      else
        printf("Tunnel write error: %d\n", error);
      Cleanup();
      // Without a session nothing else would ever release the item.
      Release();
      return;
    }
    held_ = 0;
    if (!file_) {
      printf("End of file\n");
      return;
    }
    while (held_ < kBufferSize) {
      size_t read = 0;
      int error = 0;
      talk_base::StreamResult result =
          file_->Read(buffer_ + held_, kBufferSize - held_, &read, &error);
      if (result == talk_base::SR_SUCCESS) {
        held_ += read;
        continue;
      }
      if (result == talk_base::SR_EOS) {
        // A final partial chunk is sent first. The next round then meets EOS with held_ 0.
        if (held_ > 0)
          break;
        printf("End of file\n");
        // The sender is not released here; the session's end decides the final state.
        SetState(E_STATE_SEND_COMPLETE);
        return;
      }
      if (result == talk_base::SR_BLOCK)
        printf("File blocked unexpectedly on read\n");
      else
        printf("File read error: %d\n", error);
      Release();
      return;
    }
  }
}

// Each round fills buffer_ from the tunnel, never past the announced length, then writes it to the
// temporary file.
void FileTransItem::StreamToFile() {
  for (;;) {
    if (!stream_)
      return;
    if (received_all_) {
      // Every announced byte is on disk; anything more is the peer's fault.
      size_t read = 0;
      int error = 0;
      talk_base::StreamResult result =
          stream_->Read(buffer_, kBufferSize, &read, &error);
      if (result == talk_base::SR_SUCCESS && read > 0)
        OnOverrun();
      return;
    }
    held_ = 0;
    while (held_ < kBufferSize) {
      // Never read past the announced length: those bytes are not the
      // file's and must not reach it.
      unsigned long owed = total_ - transferred_ - held_;
      if (owed == 0)
        break;
      size_t want = kBufferSize - held_;
      if (owed < want)
        want = static_cast<size_t>(owed);
      size_t read = 0;
      int error = 0;
      talk_base::StreamResult result =
          stream_->Read(buffer_ + held_, want, &read, &error);
      if (result == talk_base::SR_SUCCESS) {
        held_ += read;
        continue;
      }
      if (result == talk_base::SR_BLOCK) {
        // A partly filled buffer is written out before waiting for more.
        if (held_ > 0)
          break;
        LOG(LS_VERBOSE) << "Tunnel read block";
        return;
      }
      if (result == talk_base::SR_EOS)
        printf("Tunnel closed unexpectedly on read\n");
      else
        printf("Tunnel read error: %d\n", error);
      Release();
      return;
    }
    size_t pos = 0;
    while (pos < held_) {
      size_t written = 0;
      int error = 0;
      talk_base::StreamResult result =
          file_->Write(buffer_ + pos, held_ - pos, &written, &error);
      if (result == talk_base::SR_SUCCESS) {
        pos += written;
        transferred_ += written;
        UpdateProgress();
        // At exactly the total, placing starts. A false return means the item was released, so no
        // member may be touched after it. Because reads are capped, this happens only after the
        // last held byte was written.
        if (transferred_ == total_ && !OnFileRecvComplete())
          return;
        continue;
      }
      if (result == talk_base::SR_EOS)
        printf("File closed unexpectedly on write\n");
      else if (result == talk_base::SR_BLOCK)
        printf("File blocked unexpectedly on write\n");
      else
        printf("File write error: %d\n", error);
      Release();
      return;
    }
  }
}

void FileTransItem::UpdateProgress() {
  uint32_t now = talk_base::Time();
  // rate_ is the average in bytes per second since the start; within the same millisecond it keeps
  // its old value.
  if (now != start_time_)
    rate_ = static_cast<double>(transferred_) /
            static_cast<double>(now - start_time_) * 1000.0;
  fraction_ = total_ == 0 ? 0.0
                          : static_cast<double>(transferred_) /
                                static_cast<double>(total_);
  DebugLog::LogOutput("Task: %d > Progress: %.2f > Rate: %.2f",
                      static_cast<int>(id_), fraction_, rate_);
  uint32_t interval = now - last_time_;
  // Reports at most once a second, but the last byte is always reported.
  if (interval < 1000 && transferred_ != total_)
    return;
  // The rate covers the span since the last report: 2,000,000 bytes over 1,250 ms gives 1,600,000
  // per second.
  unsigned long rate =
      interval == 0
          ? static_cast<unsigned long>(rate_)
          : static_cast<unsigned long>(
                static_cast<double>(transferred_ - last_bytes_) /
                static_cast<double>(interval) * 1000.0);
  last_bytes_ = transferred_;
  last_time_ = now;
  SignalProgress(this, rate, transferred_, total_);
}

// Returns false only when the item has been released.
bool FileTransItem::OnFileRecvComplete() {
  received_all_ = true;
  if (!file_) {
    OnPlaceFailed(0);
    return false;
  }
  // The chosen name gets the file only with every byte on the disk: a full
  // disk shows when the buffer is written out, and a file that did not
  // reach the disk whole is a failure, never "complete".
  placer_ = new FilePlacer(std::move(file_), temp_path_, path_);
  // The placer's from now on: it removes the file if placing fails, also
  // when this item is gone by then.
  temp_path_.clear();
  placer_->SignalWorkDone.connect(this, &FileTransItem::OnFilePlaced);
  placer_->Start();
  return true;
}

void FileTransItem::OnFilePlaced(talk_base::SignalThread* job) {
  if (job == nullptr || job != placer_)
    return;
  bool placed = placer_->placed();
  int error = placer_->error();
  // The placer is released right after its result is read.
  placer_->Release();
  placer_ = nullptr;
  // A transfer that ended meanwhile has let its placer go already; an end
  // reported otherwise stands.
  if (state_ >= E_STATE_COMPLETE)
    return;
  if (!placed) {
    OnPlaceFailed(error);
    return;
  }
  placed_ = true;
  // This only tells the peer. The state stays as it is until the session ends or the peer answers.
  if (session_ != nullptr) {
    cricket::XmlElements elems;
    elems.push_back(new buzz::XmlElement(kQnComplete));
    session_->SendInfoMessage(elems);
  }
}

// error is the placer's errno, or 0 when there was no file to place.
void FileTransItem::OnPlaceFailed(int error) {
  printf("File close error: %d\n", error);
  CloseLocalFile();
  SetState(E_STATE_FILE_ERROR);
  Release();
}

void FileTransItem::OnOverrun() {
  printf("Tunnel sent bytes beyond the file's length\n");
  // Bytes past the length after everything was received: a file already under its name still
  // completes.
  if (state_ < E_STATE_COMPLETE && FileInPlace()) {
    EndComplete();
    return;
  }
  if (state_ < E_STATE_COMPLETE)
    SetState(E_STATE_TERMINATE);
  Release();
}

// Also gives up and detaches any running placer. GiveUp true means the rename already happened. A
// sender always gets false. Later calls return the stored placed_.
bool FileTransItem::FileInPlace() {
  if (sending_)
    return false;
  if (placer_ != nullptr) {
    if (placer_->GiveUp())
      placed_ = true;
    // Its report is not wanted any more: the thread finishes on its own,
    // without holding this one.
    placer_->Destroy(false);
    placer_ = nullptr;
  }
  return placed_;
}

void FileTransItem::EndComplete() {
  // The state is set before the session is forgotten and terminated, so that session's own report
  // of this end finds no transfer.
  SetState(E_STATE_COMPLETE);
  if (cricket::Session* held = ForgetSession())
    held->Terminate();
  Release();
}

void FileTransItem::OnSessionInfoMessage(cricket::Session* session,
                                         const buzz::XmlElement* action) {
  // Only "complete" info from the current session counts.
  if (session != session_ || action == nullptr ||
      action->FirstNamed(kQnComplete) == nullptr)
    return;
  if (!sending_ && !FileInPlace()) {
    // Only the bytes on disk complete a reception: a sender's word that
    // they all went is no success while some are missing.
    printf("Peer announced the end before every byte arrived\n");
    SetState(E_STATE_TERMINATE);
    Release();
    return;
  }
  EndComplete();
}

void FileTransItem::OnSessionState(cricket::Session* session,
                                   cricket::BaseSession::State state) {
  if (session == nullptr || session != session_)
    return;
  switch (state) {
    case cricket::BaseSession::STATE_RECEIVEDTERMINATE: {
      // Forgotten first, so later reports from this session are ignored.
      ForgetSession();
      // The first terminate element picks the end. "success" gives COMPLETE; "cancel", or a reason
      // whose body is "cancel", gives CANCEL; anything else, or no element, gives TERMINATE.
      std::vector<buzz::XmlElement*> info = session->GetTerminateInfo();
      const buzz::XmlElement* first = info.empty() ? nullptr : info[0];
      int end = E_STATE_TERMINATE;
      if (first != nullptr) {
        if (first->Name() == kQnSuccess)
          end = E_STATE_COMPLETE;
        else if (first->Name() == kQnCancel)
          end = E_STATE_CANCEL;
        else if (first->Name() == tamo::QN_FILETRANS_REASON &&
                 first->BodyText() == "cancel")
          end = E_STATE_CANCEL;
      }
      // A receiver completed exactly when its file has the chosen name:
      // "success" without it is no success, and a cancel that came after
      // the rename is too late.
      if (!sending_)
        end = FileInPlace() ? E_STATE_COMPLETE
                            : end == E_STATE_COMPLETE ? E_STATE_TERMINATE : end;
      SetState(end);
      Release();
      break;
    }
    case cricket::BaseSession::STATE_SENTTERMINATE:
      // Once a sender reached SEND_COMPLETE, it is neither changed nor released here. For a
      // sender, FileInPlace is false, so this gives TERMINATE.
      if (state_ < E_STATE_SEND_COMPLETE) {
        SetState(FileInPlace() ? E_STATE_COMPLETE : E_STATE_TERMINATE);
        Release();
      }
      break;
    // Only the pointer is dropped; the item stays.
    case cricket::BaseSession::STATE_DEINIT:
      ForgetSession();
      break;
    default:
      break;
  }
}

int FileTransItem::CancelTransfer() {
  ASSERT(m_lpWorkingThread != NULL);
  // The cancel runs later from the message queue, not within the caller's call.
  talk_base::Thread::Current()->Post(this, MSG_CANCEL);
  return 0;
}

void FileTransItem::OnMessage(talk_base::Message* msg) {
  if (msg->message_id == MSG_CANCEL) {
    // A cancel that finds the received file under its name already is too
    // late: the transfer has completed.
    if (state_ < E_STATE_COMPLETE && FileInPlace()) {
      EndComplete();
      return;
    }
    if (session_ != nullptr) {
      cricket::Session* held = session_;
      held->TerminateWithReason("cancel");
      // Forgotten only if the terminate did not already clear or replace session_.
      if (session_ == held)
        ForgetSession();
    }
    Release();
  } else if (msg->message_id == MSG_DELETE) {
    delete this;
  }
}

// After this call the item may be gone.
void FileTransItem::Release() {
  if (owner_ != nullptr)
    owner_->ReleaseFileTransItem(this);
  else
    delete this;
}

void FileTransItem::Cleanup() {
  LOG(LS_VERBOSE) << "FileTransItem::Cleanup";
  if (stream_) {
    stream_->SignalEvent.disconnect(this);
    stream_->Close();
    // Kept rather than destroyed, because Cleanup can run from within this stream's own
    // OnStreamEvent (through SendPump).
    closed_stream_ = std::move(stream_);
  }
  if (session_ != nullptr) {
    cricket::Session* held = session_;
    held->TerminateWithReason("cancel");
    if (session_ == held)
      ForgetSession();
  }
  CloseLocalFile();
  SetState(E_STATE_DISCONNECT);
}

void FileTransItem::CloseLocalFile() {
  if (file_) {
    file_->Close();
    file_.reset();
  }
  // A temporary file still held here is removed. Once a placer took the file, temp_path_ is empty
  // and the placer removes it instead.
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

cricket::Session* FileTransItem::ForgetSession() {
  cricket::Session* held = session_;
  // Disconnected, so no further info messages reach this item.
  if (held != nullptr)
    held->SignalInfoMessage.disconnect(this);
  session_ = nullptr;
  return held;
}

void FileTransItem::StopTransfer() {
  // A received file already under its name ends COMPLETE, and the peer is then told success.
  if (state_ < E_STATE_COMPLETE)
    SetState(FileInPlace() ? E_STATE_COMPLETE : E_STATE_TERMINATE);
  // Forgotten first: the session's own report of this end finds no
  // transfer, and the item is already in its final state.
  cricket::Session* held = ForgetSession();
  if (held != nullptr)
    held->TerminateWithReason(state_ == E_STATE_COMPLETE
                                  ? cricket::STR_TERMINATE_SUCCESS
                                  : cricket::STR_TERMINATE_ERROR);
  Cleanup();
}

void FileTransItem::OnSessionDestroy(cricket::Session* session) {
  if (session != nullptr && session == session_)
    ForgetSession();
}

void FileTransItem::SetState(int state) {
  if (state == state_)
    return;
  state_ = state;
  DebugLog::LogOutput("Task: %d > State: %s ", static_cast<int>(id_),
                      StateName(state));
  SignalState(this, state);
}
