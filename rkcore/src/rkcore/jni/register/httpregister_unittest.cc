// ctest-labels: realpeer
// Account registration against a python3 peer that plays the registration
// service on loopback: the request URL and payload, the reply table, a stalled
// server and the scheme rules.

#include "rkcore/src/rkcore/jni/register/httpregister.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "rkcore/src/rkcore/export/rkexport_codec.h"
#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/src/encode/encode.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/logcapture_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

// A line the peer prints for a request it got: a bound for a hung run only
// (python3 is slow on a loaded machine).
constexpr int kLineMs = 30000;

// The python3 registration peer, started for one test and stopped after it.
class RegPeer {
 public:
  // mode "reply" answers every request with reply; "stall" never answers;
  // "big" answers with 1 MiB.
  RegPeer(const std::string& mode, const std::string& reply = "") {
    folder_ = rktest::MakeRunFolder("rk_reg");
    replyFile_ = folder_ + "/reply";
    SetReply(reply);
    process_.Start({"python3",
                    rktest::SourceDir() + "/rkcore/src/rkcore/jni/register/reg_testpeer.py",
                    mode, replyFile_});
    std::string line;
    // Generous: python3 starts slowly on a loaded machine.
    if (ReadLine(&line, 60000) && line.compare(0, 5, "PORT ") == 0)
      port_ = atoi(line.c_str() + 5);
  }

  ~RegPeer() {
    process_.Stop();
    rktest::RemoveFolder(folder_);
  }

  // What the peer answers from the next request on.
  void SetReply(const std::string& reply) {
    std::ofstream(replyFile_, std::ios::binary | std::ios::trunc) << reply;
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next line the peer printed, waiting at most timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs) {
    int at = process_.WaitForLine([](const std::string&) { return true; },
                                  timeoutMs, next_line_);
    if (at < 0)
      return false;
    *line = process_.Line(at);
    next_line_ = at + 1;
    return true;
  }

 private:
  rktest::PeerProcess process_;
  std::string folder_;
  std::string replyFile_;
  size_t next_line_ = 0;
  int port_ = 0;
};

std::map<std::string, std::string> QueryOf(const std::string& path) {
  std::map<std::string, std::string> q;
  size_t start = path.find('?');
  if (start == std::string::npos)
    return q;
  std::string rest = path.substr(start + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = kv.find('=');
    q[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (amp == std::string::npos)
      break;
    pos = amp + 1;
  }
  return q;
}

std::string Encoded(const std::string& text) {
  std::string out;
  Encode::RKEncode(out, text.data(), text.size());
  return out;
}

RKCore::_tRegister Request(const std::string& server, const std::string& type) {
  RKCore::_tRegister r;
  memset(&r, 0, sizeof(r));
  snprintf(r.server, sizeof(r.server), "%s", server.c_str());
  snprintf(r.name, sizeof(r.name), "a");
  snprintf(r.type, sizeof(r.type), "%s", type.c_str());
  snprintf(r.version, sizeof(r.version), "1");
  return r;
}

}  // namespace

// The request: "http://" in front, "/reg", the query keys in order, the
// encoded JSON payload with mac, name and timestamp only, no corp or token;
// the logged URL hides data.
TEST(HttpRegister, RequestUrlAndPayload) {
  RegPeer peer("reply", "{\"RetCode\":\"0\",\"Msg\":\"ok\",\"uid\":\"123\",\"pwd\":\"pw\"}");
  ASSERT_GT(peer.port(), 0);
  HttpRegister reg(Request(peer.address(), "x"));
  talk_base::LogCapture log;
  ASSERT_EQ(0, reg.Register());
  std::string line;
  ASSERT_TRUE(peer.ReadLine(&line, kLineMs));
  ASSERT_EQ(0u, line.find("GET /reg?t=x&v=1&data=")) << line;
  std::map<std::string, std::string> q = QueryOf(line.substr(4));
  EXPECT_EQ(4u, q.size()) << line;
  EXPECT_EQ(0u, q.count("corp"));
  EXPECT_EQ(0u, q.count("token"));
  EXPECT_NE(std::string::npos, line.find("&timestamp=" + q["timestamp"]));
  EXPECT_LT(line.find("&data="), line.find("&timestamp="));

  std::string json;
  ASSERT_TRUE(Encode::RKDecode(json, q["data"].data(), q["data"].size()));
  Json::Value payload;
  RKJson::Reader reader;
  ASSERT_TRUE(reader.parse(json, payload)) << json;
  EXPECT_EQ((Json::Value::Members{"mac", "name", "timestamp"}), payload.getMemberNames());
  EXPECT_EQ("a", payload["name"].asString());
  EXPECT_EQ(q["timestamp"], payload["timestamp"].asString());
  EXPECT_TRUE(payload["timestamp"].isString());
  EXPECT_EQ(32u, payload["mac"].asString().size());
  EXPECT_EQ(0u, json.find("{\"mac\":\""));  // compact, keys in byte order

  EXPECT_NE(std::string::npos,
            log.text().find("Do register: http://" + peer.address() + "/reg?t=x&v=1&data=***&timestamp="));
  EXPECT_EQ(std::string::npos, log.text().find(q["data"]));
}

// uid and pwd join the payload when known; a key adds the token (MD5 of corp,
// data, timestamp and key), with or without corp; caller texts that would
// split the query are percent-encoded.
TEST(HttpRegister, CorpTokenAndQueryEncoding) {
  struct Row {
    const char* corp;
    const char* key;
    const char* version;
    const char* expectVersion;
  } rows[] = {
      {"", "sign", "1", "1"},
      {"acme", "sign", "2.0.1", "2.0.1"},
      {"acme", "", "1 &x=y#", "1%20%26x%3dy%23"},
  };
  RegPeer peer("reply", "{\"RetCode\":\"0\",\"uid\":\"9\",\"pwd\":\"p\"}");
  ASSERT_GT(peer.port(), 0);
  for (const Row& r : rows) {
    RKCore::_tRegister req = Request(peer.address(), "x");
    snprintf(req.uid, sizeof(req.uid), "77");
    snprintf(req.pwd, sizeof(req.pwd), "old");
    snprintf(req.corp, sizeof(req.corp), "%s", r.corp);
    snprintf(req.key, sizeof(req.key), "%s", r.key);
    snprintf(req.version, sizeof(req.version), "%s", r.version);
    HttpRegister reg(req);
    talk_base::LogCapture log;
    ASSERT_EQ(0, reg.Register());
    std::string line;
    ASSERT_TRUE(peer.ReadLine(&line, kLineMs));
    std::map<std::string, std::string> q = QueryOf(line.substr(4));
    EXPECT_EQ(r.expectVersion, q["v"]) << line;
    EXPECT_EQ(*r.corp != '\0', q.count("corp") == 1) << line;
    if (*r.corp) {
      EXPECT_EQ(r.corp, q["corp"]);
    }
    if (*r.key) {
      EXPECT_EQ(MD5_32(std::string(r.corp) + q["data"] + q["timestamp"] + r.key), q["token"]);
      EXPECT_NE(std::string::npos, log.text().find("&token=***"));
      EXPECT_EQ(std::string::npos, log.text().find(q["token"]));
    } else {
      EXPECT_EQ(0u, q.count("token"));
    }
    std::string json;
    ASSERT_TRUE(Encode::RKDecode(json, q["data"].data(), q["data"].size()));
    Json::Value payload;
    RKJson::Reader reader;
    ASSERT_TRUE(reader.parse(json, payload));
    EXPECT_EQ("77", payload["uid"].asString());
    EXPECT_EQ("old", payload["pwd"].asString());
    std::string uid, pwd;
    reg.GetUID(uid);
    reg.GetPWD(pwd);
    EXPECT_EQ("9", uid);
    EXPECT_EQ("p", pwd);
  }
}

// The reply table, through the real transfer.
TEST(HttpRegister, ReplyTable) {
  struct Row {
    const char* name;
    std::string type;
    std::string reply;
    int result;
  } rows[] = {
      {"plain success", "x", "{\"RetCode\":\"0\",\"Msg\":\"ok\",\"uid\":\"123\",\"pwd\":\"secret\"}", 0},
      {"key in other case", "x", "{\"retcode\":\"0\",\"UID\":\"123\",\"Pwd\":\"secret\"}", 0},
      {"encoded success", "m", Encoded("{\"RetCode\":\"0\",\"uid\":\"123\",\"pwd\":\"secret\"}"), 0},
      {"numeric RetCode", "x", "{\"RetCode\":0,\"uid\":\"123\",\"pwd\":\"secret\"}", 152},
      {"refused", "x", "{\"RetCode\":\"17\",\"Msg\":\"banned\",\"uid\":\"1\",\"pwd\":\"2\"}", 154},
      {"no uid", "x", "{\"RetCode\":\"0\",\"pwd\":\"secret\"}", 153},
      {"empty pwd", "x", "{\"RetCode\":\"0\",\"uid\":\"1\",\"pwd\":\"\"}", 153},
      {"not an object", "x", "[1,2]", 152},
      {"no RetCode", "x", "{\"uid\":\"1\"}", 152},
      {"HTML", "x", "<html><body>502 Bad Gateway</body></html>", -152},
      {"plain reply for an encoded type", "m", "{\"RetCode\":\"0\",\"uid\":\"1\",\"pwd\":\"22\"}", -151},
      {"empty body", "x", "", -1},
  };
  RegPeer peer("reply");
  ASSERT_GT(peer.port(), 0);
  for (const Row& r : rows) {
    peer.SetReply(r.reply);
    HttpRegister reg(Request(peer.address(), r.type));
    EXPECT_EQ(r.result, reg.Register()) << r.name;
    std::string uid, pwd;
    reg.GetUID(uid);
    reg.GetPWD(pwd);
    if (r.result == 0) {
      EXPECT_EQ("123", uid) << r.name;
      EXPECT_EQ("secret", pwd) << r.name;
    } else {
      EXPECT_EQ("", uid) << r.name;
    }
  }
}

// The log line of a refusal carries the code and the message.
TEST(HttpRegister, RefusalLogged) {
  HttpRegister reg("127.0.0.1:1", "a", "", "", "x", "1");
  talk_base::LogCapture log;
  EXPECT_EQ(154, reg.DoneRegister("{\"RetCode\":\"17x\",\"Msg\":\"banned\"}"));
  EXPECT_NE(std::string::npos, log.text().find("E_MREG_ERROR_RET_ERROR 17 banned"));
  EXPECT_EQ(0, reg.DoneRegister("{\"RetCode\":\"abc\",\"uid\":\"1\",\"pwd\":\"2\"}"));
}

// A server that never answers fails by the total time-out: not before it,
// and for that reason (the peer itself stays silent a minute). The upper
// bound is half the default total time-out: far above 700 ms on a loaded
// machine, below a client that kept the default.
TEST(HttpRegister, StalledServerTimesOut) {
  RegPeer peer("stall");
  ASSERT_GT(peer.port(), 0);
  HttpRegister reg(Request(peer.address(), "x"));
  reg.SetTimeouts(2000, 700);
  talk_base::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, reg.Register());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::milliseconds(
                      HttpRegister::kDefaultTotalTimeoutMs / 2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_NE(std::string::npos,
            log.text().find(std::string("curl_easy_perform() failed: ") +
                            curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)))
      << log.text();
  std::string line;
  EXPECT_TRUE(peer.ReadLine(&line, kLineMs));  // the request did arrive
}

// A reply longer than the cap is refused, not buffered.
TEST(HttpRegister, OversizedReplyRefused) {
  RegPeer peer("big");
  ASSERT_GT(peer.port(), 0);
  HttpRegister reg(Request(peer.address(), "x"));
  EXPECT_EQ(-1, reg.Register());
}

// A server text with a scheme is used as it is: "https://" stays (the peer sees
// a TLS hello), "HTTP://" is not doubled; missing server or name sends nothing.
TEST(HttpRegister, SchemesAndMissingFields) {
  RegPeer peer("reply", "{}");
  ASSERT_GT(peer.port(), 0);
  {
    HttpRegister reg(Request("https://" + peer.address(), "x"));
    reg.SetTimeouts(2000, 3000);
    talk_base::LogCapture log;
    EXPECT_EQ(-1, reg.Register());
    EXPECT_NE(std::string::npos, log.text().find("Do register: https://" + peer.address() + "/reg?"));
    std::string line;
    ASSERT_TRUE(peer.ReadLine(&line, kLineMs));
    EXPECT_EQ("TLS", line);
  }
  {
    peer.SetReply("{\"RetCode\":\"0\",\"uid\":\"1\",\"pwd\":\"2\"}");
    HttpRegister reg(Request("HTTP://" + peer.address() + "/api", "x"));
    EXPECT_EQ(0, reg.Register());
    std::string line;
    ASSERT_TRUE(peer.ReadLine(&line, kLineMs));
    EXPECT_EQ(0u, line.find("GET /api/reg?t=x&v=1&data=")) << line;
  }
  talk_base::LogCapture log;
  EXPECT_EQ(-1, HttpRegister("", "a", "", "", "x", "1").Register());
  EXPECT_EQ(-1, HttpRegister("127.0.0.1:1", "", "", "", "x", "1").Register());
  EXPECT_EQ(2u, log.lines().size());
  EXPECT_NE(std::string::npos, log.text().find("Register info error"));
}

// A connection refused is a failure like any other.
TEST(HttpRegister, UnreachableServerFails) {
  int port;
  {
    RegPeer peer("reply", "{}");
    port = peer.port();
  }
  ASSERT_GT(port, 0);
  HttpRegister reg(("127.0.0.1:" + std::to_string(port)).c_str(), "a", "", "", "x", "1");
  EXPECT_EQ(-1, reg.Register());
}

// The exported form copies the number and password only on success.
TEST(HttpRegister, ExportedRegisterUID) {
  RegPeer peer("reply", "{\"RetCode\":\"0\",\"uid\":\"555\",\"pwd\":\"pw\"}");
  ASSERT_GT(peer.port(), 0);
  std::string uid = "old", pwd = "old";
  EXPECT_EQ(0, RegisterUID(Request(peer.address(), "x"), uid, pwd));
  EXPECT_EQ("555", uid);
  EXPECT_EQ("pw", pwd);
  peer.SetReply("{\"RetCode\":\"3\"}");
  uid = pwd = "old";
  EXPECT_EQ(154, RegisterUID(Request(peer.address(), "x"), uid, pwd));
  EXPECT_EQ("old", uid);
  EXPECT_EQ("old", pwd);
}
