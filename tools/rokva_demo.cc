// The main job at this stage: shows what the client library can already do.
// Usage: rokva_demo [text]   (default text: "Rokva")
#include <cstdio>
#include <string>

#include "talk/base/base64.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/md5.h"
#include "talk/base/sigslot.h"
#include "talk/base/timeutils.h"
#include "talk/base/urlencode.h"

namespace {

class Printer : public sigslot::has_slots<> {
 public:
  void OnText(const std::string& label, const std::string& value) {
    std::printf("  %-16s %s\n", (label + ":").c_str(), value.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string text = argc > 1 ? argv[1] : "Rokva";
  uint32 start = talk_base::Time();

  Printer printer;
  sigslot::signal2<const std::string&, const std::string&> show;
  show.connect(&printer, &Printer::OnText);

  std::printf("Rokva client library: base runtime\n");
  show("text", text);
  show("MD5", talk_base::MD5(text));
  show("Base64", talk_base::Base64::Encode(text));
  show("Base64 decoded",
       talk_base::Base64::Decode(talk_base::Base64::Encode(text),
                                 talk_base::Base64::DO_PARSE_SKIP_ALL |
                                     talk_base::Base64::DO_PAD_OPTIONAL |
                                     talk_base::Base64::DO_TERM_ON_CHAR));
  show("URL-encoded", UrlEncodeString(text));
  show("random id", std::to_string(talk_base::CreateRandomId()));
  show("random string", talk_base::CreateRandomString(16));

  std::fflush(stdout);
  LOG(LS_INFO) << "demo: info line for \"" << text << "\"";
  LOG(LS_WARNING) << "demo: warning line after " << talk_base::TimeSince(start)
                  << " ms";
  return 0;
}
