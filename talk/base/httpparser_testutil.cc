#include "talk/base/httpparser_testutil.h"

namespace talk_base {

void RecordingParser::Feed(const std::string& text,
                           const std::vector<size_t>& splits) {
  std::string pending;
  size_t from = 0;
  std::vector<size_t> ends = splits;
  ends.push_back(text.size());
  for (size_t end : ends) {
    if (end < from || end > text.size())
      continue;
    pending.append(text, from, end - from);
    from = end;
    size_t processed = 0;
    HttpError err = HE_NONE;
    ProcessResult result =
        Process(pending.data(), pending.size(), &processed, &err);
    pending.erase(0, processed);
    if (result == PR_COMPLETE) {
      complete(err);
      return;
    }
  }
  complete(is_valid_end_of_input() ? HE_NONE : HE_DISCONNECTED);
}

HttpParser::ProcessResult RecordingParser::ProcessLeader(const char* line,
                                                         size_t len,
                                                         HttpError* error) {
  leader.assign(line, len);
  HttpResponseData response;
  *error = response.parseLeader(line, len);
  return *error == HE_NONE ? PR_CONTINUE : PR_COMPLETE;
}

HttpParser::ProcessResult RecordingParser::ProcessHeader(const char* name,
                                                         size_t nlen,
                                                         const char* value,
                                                         size_t vlen,
                                                         HttpError*) {
  headers.emplace_back(std::string(name, nlen), std::string(value, vlen));
  return PR_CONTINUE;
}

HttpParser::ProcessResult RecordingParser::ProcessHeaderComplete(
    bool, size_t& data_size, HttpError*) {
  header_complete = true;
  announced = data_size;
  if (no_body)
    data_size = 0;
  return PR_CONTINUE;
}

HttpParser::ProcessResult RecordingParser::ProcessData(const char* data,
                                                       size_t len,
                                                       size_t& read,
                                                       HttpError*) {
  body.append(data, len);
  read = len;
  return PR_CONTINUE;
}

void RecordingParser::OnComplete(HttpError err) {
  completed = true;
  error = err;
}

}  // namespace talk_base
