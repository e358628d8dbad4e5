/*
 * Implements the fake tunnel's scripted far side. Inbound bytes sit in one string with a read
 * cursor, and outbound bytes collect in another. A room counter decides how much of each write is
 * taken. Reads drain from the cursor and post SE_READ again, so a bridge keeps reading until it
 * gets SR_BLOCK. Writes check an injected failure first, then the open state, then the room, and
 * mark a block so that AddWriteRoom knows to post SE_WRITE.
 */
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/tunnelstream_testutil.h"

#include <string.h>

namespace rktest {

using talk_base::SE_CLOSE;
using talk_base::SE_OPEN;
using talk_base::SE_READ;
using talk_base::SE_WRITE;
using talk_base::StreamResult;

FakeTunnelStream::FakeTunnelStream()
    : state_(talk_base::SS_OPENING),
      read_pos_(0),
      write_room_(kUnlimited),
      fail_result_(talk_base::SR_SUCCESS),
      fail_error_(0),
      write_blocked_(false),
      closes_(0),
      blocked_writes_(0),
      reads_(0) {}

FakeTunnelStream::~FakeTunnelStream() {}

void FakeTunnelStream::Open(bool post_event) {
  state_ = talk_base::SS_OPEN;
  if (post_event) PostEvent(SE_OPEN | SE_READ | SE_WRITE, 0);
}

void FakeTunnelStream::Deliver(const std::string& bytes) {
  // Drop what was read so a long run does not keep every byte.
  if (read_pos_ > 0 && read_pos_ == inbound_.size()) {
    inbound_.clear();
    read_pos_ = 0;
  }
  // Appending after the reset keeps unread() equal to inbound_.size() - read_pos_.
  inbound_ += bytes;
  PostEvent(SE_READ, 0);
}

void FakeTunnelStream::AddWriteRoom(size_t bytes) {
  // Unlimited room stays unlimited, and adding kUnlimited switches to unlimited rather than
  // summing.
  if (write_room_ != kUnlimited)
    write_room_ = bytes == kUnlimited ? kUnlimited : write_room_ + bytes;
  // SE_WRITE is posted only when a write blocked since the last one, even if bytes is 0.
  if (write_blocked_) {
    write_blocked_ = false;
    PostEvent(SE_WRITE, 0);
  }
}

void FakeTunnelStream::FailWrites(StreamResult result, int error) {
  fail_result_ = result;
  fail_error_ = error;
}

void FakeTunnelStream::CloseFromFar(int error) {
  state_ = talk_base::SS_CLOSED;
  PostEvent(SE_CLOSE, error);
}

StreamResult FakeTunnelStream::Read(void* buffer, size_t buffer_len,
                                    size_t* read, int* error) {
  // Once closed, unread inbound bytes are no longer returned: every read gives SR_EOS.
  if (state_ == talk_base::SS_CLOSED) {
    if (error) *error = 0;
    return talk_base::SR_EOS;
  }
  if (read_pos_ == inbound_.size() || buffer_len == 0)
    return talk_base::SR_BLOCK;
  size_t n = inbound_.size() - read_pos_;
  if (n > buffer_len) n = buffer_len;
  memcpy(buffer, inbound_.data() + read_pos_, n);
  read_pos_ += n;
  ++reads_;
  if (read) *read = n;
  // For example, 20000 delivered bytes read through an 8192-byte buffer take three successful
  // reads and post three SE_READ events.
  PostEvent(SE_READ, 0);
  return talk_base::SR_SUCCESS;
}

StreamResult FakeTunnelStream::Write(const void* data, size_t data_len,
                                     size_t* written, int* error) {
  // An injected failure overrides every state, SS_OPENING and SS_CLOSED included.
  if (fail_result_ != talk_base::SR_SUCCESS) {
    if (error) *error = fail_error_;
    return fail_result_;
  }
  if (state_ != talk_base::SS_OPEN) {
    if (error) *error = 0;
    return talk_base::SR_EOS;
  }
  if (write_room_ == 0) {
    write_blocked_ = true;
    ++blocked_writes_;
    return talk_base::SR_BLOCK;
  }
  size_t n = data_len;
  // For example, room 100 and a 250-byte write take 100 bytes and leave room 0, so the next write
  // blocks.
  if (write_room_ != kUnlimited && n > write_room_) n = write_room_;
  written_.append(static_cast<const char*>(data), n);
  if (write_room_ != kUnlimited) write_room_ -= n;
  if (written) *written = n;
  return talk_base::SR_SUCCESS;
}

void FakeTunnelStream::Close() {
  state_ = talk_base::SS_CLOSED;
  ++closes_;
}

}  // namespace rktest
