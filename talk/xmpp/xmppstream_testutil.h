#pragma once

#include <string>
#include <vector>

#include "talk/base/cryptstring_testutil.h"
#include "talk/xmpp/xmppengine.h"

namespace buzz {
namespace testing {

// What a server of the domain "rokva.test" sends during a sign-in, and what
// the client must send, byte for byte, for the account alice / "secret" with
// the resource "rk_test".
extern const char kServerHeader[];
extern const char kFeaturesPlain[];
extern const char kSaslSuccess[];
extern const char kFeaturesBind[];
extern const char kBindResult[];     // binds alice@rokva.test/rk_test, id 0
extern const char kSessionResult[];  // id 1

extern const char kClientHeader[];
extern const char kClientAuth[];
extern const char kClientBind[];
extern const char kClientSession[];

// Records what an engine writes and reports.
class RecordingHandler : public XmppOutputHandler, public XmppSessionHandler {
 public:
  void WriteOutput(const char* bytes, size_t len) override {
    writes.emplace_back(bytes, len);
    output.append(bytes, len);
  }
  bool StartTls(const std::string& domain) override {
    starttls_domains.push_back(domain);
    return starttls_result;
  }
  bool CanStartTls() override { return can_start_tls; }
  void CloseConnection() override { ++closes; }
  void OnStateChange(int state) override { states.push_back(state); }

  // Everything written since the last call.
  std::string TakeOutput() {
    std::string result;
    result.swap(output);
    return result;
  }

  std::vector<std::string> writes;
  std::string output;
  std::vector<std::string> starttls_domains;
  std::vector<int> states;
  int closes = 0;
  bool can_start_tls = false;
  bool starttls_result = false;
};

}  // namespace testing
}  // namespace buzz
