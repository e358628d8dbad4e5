/*
 * Runs the STUN transactions of one owner on a single thread. SendDelayed binds a request to the
 * manager, lets it fill its message, files it by transaction id and posts its first MSG_STUN_SEND.
 * Each OnMessage then writes the message, hands the bytes to SignalSendPacket and posts the next
 * timer from GetNextDelay, until a timer finds timeout_ set. CheckResponse looks the id up, runs
 * the matching callback and deletes the request, whose destructor unfiles it and clears its
 * pending timer.
 */
#include "talk/p2p/base/stunrequest.h"

#include <algorithm>
#include <vector>

#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/timeutils.h"

namespace cricket {

namespace {

// The only message id these timers post; OnMessage asserts it.
const uint32 MSG_STUN_SEND = 1;
// The schedule's longest gap, and the transmission count that ends it.
const int kMaxBackoffFactor = 16;
const int kMaxSends = 9;
const int kRetransmitBase = 100;  // ms

}  // namespace

// StunRequestManager

StunRequestManager::StunRequestManager(talk_base::Thread* thread)
    : thread_(thread) {}

StunRequestManager::~StunRequestManager() {
  // Each entry is erased before its request is deleted, so the destructor's Remove finds nothing
  // and leaves the map alone.
  while (!requests_.empty()) {
    StunRequest* request = requests_.begin()->second;
    requests_.erase(requests_.begin());
    delete request;
  }
}

void StunRequestManager::Send(StunRequest* request) { SendDelayed(request, 0); }

void StunRequestManager::SendDelayed(StunRequest* request, int delay) {
  request->set_manager(this);
  request->Construct();
  ASSERT(requests_.find(request->id()) == requests_.end());
  requests_[request->id()] = request;
  thread_->PostDelayed(delay, request, MSG_STUN_SEND, nullptr);
}

void StunRequestManager::Remove(StunRequest* request) {
  ASSERT(request->manager() == this);
  RequestMap::iterator iter = requests_.find(request->id());
  // Only the filed object is unfiled; calling this for a request already unfiled changes nothing.
  if (iter != requests_.end() && iter->second == request) {
    requests_.erase(iter);
    thread_->Clear(request);
  }
}

void StunRequestManager::Clear() {
  // Pointers are copied first because each delete runs Remove, which erases from requests_ and
  // would invalidate a loop over the map itself.
  std::vector<StunRequest*> requests;
  for (const auto& entry : requests_) requests.push_back(entry.second);
  for (StunRequest* request : requests) delete request;
}

bool StunRequestManager::CheckResponse(StunMessage* msg) {
  RequestMap::iterator iter = requests_.find(msg->transaction_id());
  if (iter == requests_.end()) return false;

  StunRequest* request = iter->second;
  if (msg->type() == GetStunResponseType(request->type())) {
    request->OnResponse(msg);
  } else if (msg->type() == GetStunErrorResponseType(request->type())) {
    request->OnErrorResponse(msg);
  } else {
    LOG(LS_ERROR) << "Received response with wrong type: " << msg->type()
                  << " (expecting " << GetStunResponseType(request->type())
                  << ")";
    // The request stays filed and keeps retransmitting.
    return false;
  }
  // Deleting unfiles the request, so a duplicate of this response finds no id and returns false.
  delete request;
  return true;
}

bool StunRequestManager::CheckResponse(const char* data, size_t size) {
  if (size < kStunHeaderSize) return false;
  // Cheap rejection: only an id this manager is waiting for is parsed.
  std::string id(data + 8, kStunTransactionIdLength);
  if (requests_.find(id) == requests_.end()) return false;

  StunMessage response;
  talk_base::ByteBuffer buf(data, size);
  if (!response.Read(&buf)) return false;
  return CheckResponse(&response);
}

// StunRequest

StunRequest::StunRequest()
    : count_(0),
      timeout_(false),
      manager_(nullptr),
      id_(talk_base::CreateRandomString(kStunTransactionIdLength)),
      msg_(new StunMessage()),
      tstamp_(0) {
  // Responses carry this id back, and the manager files the request under it.
  msg_->SetTransactionID(id_);
}

StunRequest::StunRequest(StunMessage* request)
    : count_(0),
      timeout_(false),
      manager_(nullptr),
      id_(request->transaction_id()),
      msg_(request),
      tstamp_(0) {}

StunRequest::~StunRequest() {
  ASSERT(manager_ != nullptr);
  // Unfiling cancels the pending timer, so no MSG_STUN_SEND reaches the freed object.
  if (manager_) manager_->Remove(this);
  delete msg_;
}

int StunRequest::Elapsed() const { return talk_base::TimeSince(tstamp_); }

void StunRequest::set_manager(StunRequestManager* manager) {
  ASSERT(!manager_);
  manager_ = manager;
}

void StunRequest::Construct() {
  // Type 0 marks a message nobody has filled; one passed to the constructor with its type already
  // set is sent as it is.
  if (msg_->type() == 0) {
    Prepare(msg_);
    ASSERT(msg_->type() != 0);
    ASSERT(msg_->transaction_id() == id_);
  }
}

void StunRequest::OnMessage(talk_base::Message* pmsg) {
  ASSERT(manager_ != nullptr);
  ASSERT(pmsg->message_id == MSG_STUN_SEND);

  // Set by the ninth GetNextDelay call, so this is the timer after the last transmission; the
  // request ends here instead of sending again.
  if (timeout_) {
    OnTimeout();
    delete this;
    return;
  }

  // Stamped before sending, so Elapsed measures from this transmission.
  tstamp_ = talk_base::Time();
  talk_base::ByteBuffer buf;
  msg_->Write(&buf);
  manager_->SignalSendPacket(buf.Data(), buf.Length(), this);

  manager_->thread()->PostDelayed(GetNextDelay(), this, MSG_STUN_SEND, nullptr);
}

int StunRequest::GetNextDelay() {
  int delay = kRetransmitBase * (count_ < 4 ? (1 << count_) : kMaxBackoffFactor);
  count_ += 1;
  if (count_ == kMaxSends) timeout_ = true;
  return delay;
}

}  // namespace cricket
