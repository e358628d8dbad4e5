#pragma once

// The queue of a requesting session pipe that holds what its local client
// sent before the peer's server connected: owned copies of byte chunks,
// oldest first. Working thread of its owner only (no lock).

#include <stddef.h>

#include <list>

class streambuffer {
 public:
  struct _tagBuffer {
    char* data;  // owned, new[]
    size_t length;
  };

  streambuffer();
  virtual ~streambuffer();

  // With data and a length above 0: keeps a private copy at the back and
  // returns the number of chunks now held. Otherwise keeps nothing, -1.
  int PushBuffer(const char* data, size_t length);

  // The oldest chunk as a new copy (the caller frees it with delete[]) with
  // its length, removed from the queue; null, length unchanged, when empty.
  char* PopBuffer(size_t& length);

  // The length of the oldest chunk, 0 when empty: lets a flush stop at the
  // first chunk that does not fit and keep it.
  size_t FrontLength() const;

  bool Empty() const { return buffers_.empty(); }

  void Clear();

 private:
  streambuffer(const streambuffer&) = delete;
  streambuffer& operator=(const streambuffer&) = delete;

  std::list<_tagBuffer> buffers_;
};
