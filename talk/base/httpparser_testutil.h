#pragma once
// A parser that records what it is fed, for the parser's tests and its
// fuzz target.

#include <string>
#include <utility>
#include <vector>

#include "talk/base/httpbase.h"

namespace talk_base {

class RecordingParser : public HttpParser {
 public:
  std::string leader;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool header_complete = false;
  bool completed = false;
  HttpError error = HE_DEFAULT;
  // The body size the headers announced (SIZE_UNKNOWN without one).
  size_t announced = 0;
  // Set: the header hook asks for no body (a HEAD answer).
  bool no_body = false;

  // Feeds text in pieces ending at the given offsets (the rest last) the
  // way a receiver does: unconsumed bytes are offered again with the next
  // piece. Completes the parser at the end, or with HE_DISCONNECTED when it
  // still waits for data (HE_NONE when a body may end with the input).
  void Feed(const std::string& text, const std::vector<size_t>& splits);

 protected:
  ProcessResult ProcessLeader(const char* line, size_t len,
                              HttpError* error) override;
  ProcessResult ProcessHeader(const char* name, size_t nlen, const char* value,
                              size_t vlen, HttpError* error) override;
  ProcessResult ProcessHeaderComplete(bool chunked, size_t& data_size,
                                      HttpError* error) override;
  ProcessResult ProcessData(const char* data, size_t len, size_t& read,
                            HttpError* error) override;
  void OnComplete(HttpError err) override;
};

}  // namespace talk_base
