#pragma once

// A scriptable tunnel stream for tests of the bridges between a tunnel and a
// local connection (remote-control items, session pipes). It keeps the
// tunnel's event contract: events are posted to the creating thread (never
// fired inside a call); opening posts SE_OPEN, SE_READ and SE_WRITE together;
// every successful read posts one more SE_READ; a write may take fewer bytes
// than given; SE_WRITE follows only a write that returned SR_BLOCK, once room
// is added; SE_CLOSE carries the error given to CloseFromFar.
//
// The test scripts the far side: Deliver puts bytes in for the bridge to
// read, set_write_room limits what Write accepts, FailWrites makes writes end
// with SR_EOS or SR_ERROR. What the bridge wrote collects in written().
//
// Thread rule: the creating thread only.

#include <stddef.h>

#include <string>

#include "talk/base/stream.h"

namespace rktest {

class FakeTunnelStream : public talk_base::StreamInterface {
 public:
  static const size_t kUnlimited = static_cast<size_t>(-1);

  // Starts in SS_OPENING with unlimited write room.
  FakeTunnelStream();
  ~FakeTunnelStream() override;

  // SS_OPEN; with post_event, SE_OPEN | SE_READ | SE_WRITE is posted.
  void Open(bool post_event = true);
  // Far-side bytes for the bridge to read; posts SE_READ.
  void Deliver(const std::string& bytes);
  // The bytes Write accepts from now on before it blocks (kUnlimited: all).
  void set_write_room(size_t room) { write_room_ = room; }
  // More room; a write that blocked since the last SE_WRITE gets one posted.
  void AddWriteRoom(size_t bytes);
  // Every later write ends with result (SR_EOS or SR_ERROR) and error.
  void FailWrites(talk_base::StreamResult result, int error);
  // The far side ended the tunnel: SS_CLOSED and SE_CLOSE with error.
  void CloseFromFar(int error);

  const std::string& written() const { return written_; }
  size_t unread() const { return inbound_.size() - read_pos_; }
  int closes() const { return closes_; }
  int blocked_writes() const { return blocked_writes_; }
  int reads() const { return reads_; }

  talk_base::StreamState GetState() const override { return state_; }
  talk_base::StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                               int* error) override;
  talk_base::StreamResult Write(const void* data, size_t data_len,
                                size_t* written, int* error) override;
  // The bridge released the tunnel: SS_CLOSED, counted, no event.
  void Close() override;

 private:
  talk_base::StreamState state_;
  std::string inbound_;
  size_t read_pos_;
  std::string written_;
  size_t write_room_;
  talk_base::StreamResult fail_result_;
  int fail_error_;
  bool write_blocked_;
  int closes_;
  int blocked_writes_;
  int reads_;
};

}  // namespace rktest
