#pragma once
// The tunnel stream of a session pipe whose maker handed it over: the tunnel
// client's AcceptTunnel and CreateTunnelEx leave the stream to their caller,
// while the pipes only close it. A pipe subclass lists this as a base before
// its pipe base, so the stream is deleted only after the pipe's destructor
// has closed it (and dropped the slots it holds on it). Same thread as the
// pipe.

#include <memory>

#include "talk/base/stream.h"

class OwnedTunnelStream {
 protected:
  explicit OwnedTunnelStream(talk_base::StreamInterface* stream = nullptr)
      : m_owned_stream(stream) {}
  ~OwnedTunnelStream() = default;

  std::unique_ptr<talk_base::StreamInterface> m_owned_stream;
};
