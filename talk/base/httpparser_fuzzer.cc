// Feeds peer bytes to the HTTP parser: the first byte picks how the rest is
// cut into pieces, as a receiver sees them arrive.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "talk/base/httpcommon.h"
#include "talk/base/httpparser_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  size_t step = 1 + data[0] % 64;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<size_t> splits;
  for (size_t at = step; at < text.size(); at += step)
    splits.push_back(at);
  talk_base::RecordingParser parser;
  parser.no_body = (data[0] & 0x80) != 0;
  parser.Feed(text, splits);

  // The same bytes through a message record's leader parsers.
  size_t eol = text.find('\n');
  std::string line = text.substr(0, eol);
  talk_base::HttpRequestData request;
  request.parseLeader(line.data(), line.size());
  talk_base::HttpResponseData response;
  response.parseLeader(line.data(), line.size());
  time_t seconds;
  talk_base::HttpDateToSeconds(line, &seconds);
  talk_base::Url<char> url(line);
  (void)url.url();
  return 0;
}
