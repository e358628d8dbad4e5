#include "rkcore/src/rkcore/jni/remoteftp/remotefilerequestprocess.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"
#include "testsupport/tempfolder.h"

namespace {

const char kCode[] = "0123456789abcdef0123456789abcdef";
// 2013/05/07 09:30:00 UTC.
const time_t kMTime = 1367919000;

struct Event {
  unsigned int id;
  std::string peer;
  int event;
  std::string text0, text1;
  bool operator==(const Event& o) const {
    return id == o.id && peer == o.peer && event == o.event &&
           text0 == o.text0 && text1 == o.text1;
  }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.id << "," << e.peer << "," << e.event << ","
            << e.text0 << "," << e.text1 << "}";
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  struct utimbuf times = {kMTime, kMTime};
  utime(path.c_str(), &times);
}

void MakeDir(const std::string& path) {
  mkdir(path.c_str(), 0700);
  struct utimbuf times = {kMTime, kMTime};
  utime(path.c_str(), &times);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The status-change time cannot be set: every "ct" reads as "C".
std::string MaskCreated(const std::string& text) {
  return std::regex_replace(text, std::regex("\"ct\":\"[0-9/ :]{19}\""),
                            "\"ct\":\"C\"");
}

std::string Payload(const std::string& members) {
  return "{\"auth\":\"" + std::string(kCode) + "\"" +
         (members.empty() ? "" : "," + members) + "}";
}

// A temporary machine root holding dir/ (with f.txt, 5 bytes, and sub/),
// plus a sentinel folder beside the root that no request may reach.
class RemoteFileRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    saved_ = machine_root;
    Populate(tmp_.path());
    RemoteFileRequestProcess::Hooks hooks;
    hooks.check_code = [this](const std::string&, const std::string& code) {
      return WrongCodeThrottle::CodeMatches(own_code_, code);
    };
    hooks.notify = [this](unsigned int id, const std::string& peer, int event,
                          const std::string& t0, const std::string& t1) {
      events_.push_back({id, peer, event, t0, t1});
    };
    proc_.reset(new RemoteFileRequestProcess(hooks));
  }
  // A fresh tree under base (an existing folder ending in "/").
  void Populate(const std::string& base) {
    base_ = base;
    root_ = base_ + "root/";
    MakeDir(root_);
    MakeDir(root_ + "dir");
    Write(root_ + "dir/f.txt", "hello");
    MakeDir(root_ + "dir/sub");
    MakeDir(root_ + "empty");
    MakeDir(base_ + "outside");
    Write(base_ + "outside/sentinel", "keep");
    Write(root_ + "dir/sub/inner", "inner");
    MakeDir(root_ + "dir/sub");  // its time again, after the write
    machine_root = root_;
  }
  void TearDown() override { machine_root = saved_; }

  std::string Run(const std::string& type, const std::string& payload,
                  int expect_rc = 0) {
    std::string reply = "untouched";
    EXPECT_EQ(expect_rc, proc_->OnWebSrvEvent(42, "v@rokva/rk_1", 0, type,
                                              payload, reply));
    return reply;
  }
  void ExpectSentinelsKept() {
    EXPECT_EQ("keep", Read(base_ + "outside/sentinel"));
    EXPECT_EQ("hello", Read(root_ + "dir/f.txt"));
    EXPECT_EQ("inner", Read(root_ + "dir/sub/inner"));
    EXPECT_TRUE(Exists(root_ + "empty"));
  }

  rktest::TempFolder tmp_{"rk_rfr"};
  std::string saved_, base_, root_;
  std::string own_code_ = kCode;
  std::vector<Event> events_;
  std::unique_ptr<RemoteFileRequestProcess> proc_;
};

const char kOk[] = "{\"ret\":0,\"msg\":\"Ok\"}";
const char k401[] = "{\"ret\":401,\"msg\":\"unauthorized\"}";
const char k500[] = "{\"ret\":500,\"msg\":\"internal server error\"}";
const char k501[] = "{\"ret\":501,\"msg\":\"invalid request\"}";
const char k510[] = "{\"ret\":510,\"msg\":\"path dose not exists\"}";
const char kDirListing[] =
    "\"file\":[{\"ct\":\"C\",\"mt\":\"2013/05/07 09:30:00\",\"name\":"
    "\"f.txt\",\"size\":\"5\",\"type\":\"file\"}],\"folder\":[{\"ct\":\"C\","
    "\"mt\":\"2013/05/07 09:30:00\",\"name\":\"sub\"}]";

// Read-only requests: every reply byte for byte, and the events raised.
TEST_F(RemoteFileRequestTest, GoldenRepliesOfReadingRequests) {
  const std::string listing = kDirListing;
  struct Case {
    std::string type, payload, reply;
    int event;  // 0: none
    std::string event_path;
  } cases[] = {
      {"handshake", Payload(""), kOk, 0, ""},
      {"handshake", "{\"auth\":\"0123456789ABCDEF0123456789ABCDEF\"}", kOk, 0,
       ""},
      {"handshake", "{\"auth\":\"wrong\"}", k401, 0, ""},
      {"handshake", "not json", k401, 0, ""},
      {"handshake", "[1,2]", k401, 0, ""},
      {"handshake", "{\"auth\":7}", k401, 0, ""},
      {"handshake", "{\"auth\":{\"a\":1}}", k401, 0, ""},
      {"terminate", "{}", kOk, 9, ""},
      {"list", "{\"auth\":\"wrong\",\"path\":\"/\"}", k401, 0, ""},
      {"list", Payload("\"path\":\"dir\""),
       "{" + listing + ",\"root\":{\"path\":\"dir\",\"type\":\"folder\"}}", 4,
       "dir"},
      {"list", Payload("\"path\":\"\\\\dir\\\\\""),
       "{" + listing + ",\"root\":{\"path\":\"/dir/\",\"type\":\"folder\"}}",
       4, "/dir/"},
      {"list", Payload("\"path\":\"empty\""),
       "{\"file\":[],\"folder\":[],\"root\":{\"path\":\"empty\",\"type\":"
       "\"folder\"}}",
       4, "empty"},
      {"list", Payload("\"path\":\"nothere\""),
       "{\"root\":{\"path\":\"nothere\",\"type\":\"folder\"}}", 4, "nothere"},
      {"list", Payload("\"path\":\"\""), k501, 0, ""},
      {"list", Payload("\"path\":null"), k501, 0, ""},
      {"list", Payload("\"path\":12"), k501, 0, ""},
      {"enum", Payload("\"path\":\"dir\""),
       "{" + listing + ",\"root\":{\"path\":\"dir\",\"type\":\"folder\"}}", 0,
       ""},
      {"enum", Payload("\"path\":\"\\\\dir\""),
       "{" + listing + ",\"root\":{\"path\":\"\\\\dir\",\"type\":\"folder\"}}",
       0, ""},
      {"enum", Payload("\"path\":\"C:\""),
       "{\"root\":{\"path\":\"C:\"}}", 0, ""},
      {"enum", Payload("\"path\":\"/\""), k501, 0, ""},
      {"enum", Payload("\"path\":\"\\\\\""), k501, 0, ""},
      {"enum", Payload("\"path\":\"\""), k501, 0, ""},
      {"get", Payload(""), "", 0, ""},
      {"put", Payload(""), "", 0, ""},
      {"send_message", "", "", 0, ""},
      {"test", "", "", 0, ""},
      {"set", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    events_.clear();
    EXPECT_EQ(c.reply, MaskCreated(Run(c.type, c.payload)));
    if (c.event == 0) {
      EXPECT_TRUE(events_.empty());
    } else {
      ASSERT_EQ(1u, events_.size());
      EXPECT_EQ((Event{42, "v@rokva/rk_1", c.event, c.event_path, ""}),
                events_[0]);
    }
  }
  // Unknown types and other modes are left to other handlers.
  std::string reply = "untouched";
  EXPECT_EQ(-1, proc_->OnWebSrvEvent(1, "p", 0, "LIST", Payload(""), reply));
  EXPECT_EQ(-1, proc_->OnWebSrvEvent(1, "p", 1, "list", Payload(""), reply));
  EXPECT_EQ("untouched", reply);
  ExpectSentinelsKept();
}

TEST_F(RemoteFileRequestTest, MachineRootListing) {
  // machine_root is this test's root; its listing says "/" and "computer".
  MakeDir(root_ + "empty");
  std::string reply = MaskCreated(Run("list", Payload("\"path\":\"\\\\\"")));
  EXPECT_EQ(0u, reply.find("{\"file\":[],\"folder\":["));
  EXPECT_NE(std::string::npos,
            reply.find("],\"root\":{\"path\":\"/\",\"type\":\"computer\"},"
                       "\"volume\":[]}"));
  EXPECT_NE(std::string::npos, reply.find("\"name\":\"dir\""));
  EXPECT_NE(std::string::npos, reply.find("\"name\":\"empty\""));
}

// An empty own code matches nothing, an empty key included.
TEST_F(RemoteFileRequestTest, EmptyOwnCodeAuthorisesNobody) {
  own_code_.clear();
  for (const char* payload : {"{}", "{\"auth\":\"\"}", "{\"auth\":null}"}) {
    EXPECT_EQ(k401, Run("handshake", payload)) << payload;
    EXPECT_EQ(k401, Run("delete", std::string(payload).insert(1, "\"path\":\"dir\",")));
  }
  ExpectSentinelsKept();
}

// Changing requests: the reply, and what the file system holds afterwards.
TEST_F(RemoteFileRequestTest, GoldenRepliesOfChangingRequests) {
  struct Case {
    std::string type, members, reply;
    std::vector<std::string> present, absent;
    std::vector<Event> events;
  } cases[] = {
      {"delete", "\"path\":\"dir/f.txt\",\"type\":\"file\"", kOk, {},
       {"dir/f.txt"}, {{42, "v@rokva/rk_1", 5, "R/dir/f.txt", ""}}},
      {"delete", "\"path\":\"dir/sub\"", kOk, {"dir"}, {"dir/sub"},
       {{42, "v@rokva/rk_1", 5, "R/dir/sub", ""}}},
      {"delete", "\"path\":\"dir\",\"type\":\"folder\"", kOk, {}, {"dir"},
       {{42, "v@rokva/rk_1", 5, "R/dir/", ""}}},
      {"delete", "\"path\":\"gone\",\"type\":\"file\"", kOk, {}, {}, {
       {42, "v@rokva/rk_1", 5, "R/gone", ""}}},
      // The type does not match what is there: nothing is removed.
      {"delete", "\"path\":\"dir\",\"type\":\"file\"", kOk, {"dir/f.txt"}, {},
       {{42, "v@rokva/rk_1", 5, "R/dir", ""}}},
      {"delete", "\"path\":\"\"", k501, {"dir/f.txt"}, {}, {}},
      {"delete", "\"path\":\"\\\\//\",\"type\":\"folder\"", k501,
       {"dir/f.txt"}, {}, {}},
      {"rename", "\"path\":\"dir/f.txt\",\"name\":\"g.txt\"", kOk,
       {"dir/g.txt"}, {"dir/f.txt"},
       {{42, "v@rokva/rk_1", 6, "R/dir/f.txt", "g.txt"}}},
      {"rename", "\"path\":\"dir/\",\"name\":\"moved\"", kOk,
       {"moved/f.txt"}, {"dir"},
       {{42, "v@rokva/rk_1", 6, "R/dir/", "moved"}}},
      {"rename", "\"path\":\"dir/sub\",\"name\":\"s2\",\"type\":\"folder\"",
       kOk, {"dir/s2/inner"}, {"dir/sub"},
       {{42, "v@rokva/rk_1", 6, "R/dir/sub", "s2"}}},
      {"rename", "\"path\":\"nope\",\"name\":\"x\",\"type\":\"folder\"", k510,
       {}, {"x"}, {{42, "v@rokva/rk_1", 6, "R/nope", "x"}}},
      {"rename", "\"path\":\"nope\",\"name\":\"x\"", k510, {}, {"x"},
       {{42, "v@rokva/rk_1", 6, "R/nope", "x"}}},
      {"rename", "\"path\":\"dir\",\"name\":\"empty\"", k500, {"dir", "empty"},
       {}, {{42, "v@rokva/rk_1", 6, "R/dir", "empty"}}},
      {"rename", "\"path\":\"dir\",\"name\":\"\"", k501, {"dir"}, {}, {}},
      {"create", "\"path\":\"dir\",\"name\":\"made\"",
       "{\"msg\":\"Ok\",\"path\":\"made\",\"ret\":0}", {"dir/made"}, {}, {}},
      {"create", "\"path\":\"a\\\\\\\\b\"",
       "{\"msg\":\"Ok\",\"path\":\"New folder\",\"ret\":0}",
       {"a/b/New folder"}, {}, {}},
      // Again: the existing folder is no error.
      {"create", "\"path\":\"dir\",\"name\":\"sub\"",
       "{\"msg\":\"Ok\",\"path\":\"sub\",\"ret\":0}", {"dir/sub/inner"}, {},
       {}},
      {"create", "\"path\":\"dir/f.txt\",\"name\":\"x\"", k500, {"dir/f.txt"},
       {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.members);
    std::string base = tmp_.path() + "case" + std::to_string(n++) + "/";
    MakeDir(base);
    Populate(base);
    events_.clear();
    EXPECT_EQ(c.reply, Run(c.type, Payload(c.members)));
    for (const std::string& p : c.present)
      EXPECT_TRUE(Exists(root_ + p)) << p;
    for (const std::string& p : c.absent)
      EXPECT_FALSE(Exists(root_ + p)) << p;
    std::vector<Event> want = c.events;
    for (Event& e : want)
      if (e.text0.compare(0, 2, "R/") == 0)
        e.text0 = root_ + e.text0.substr(2);
    EXPECT_EQ(want, events_);
    EXPECT_EQ("keep", Read(base_ + "outside/sentinel"));
  }
}

// No request reaches past the root or removes the root: "." and ".."
// components, in any separator, are refused before the file system is
// touched, and no event is raised for them.
TEST_F(RemoteFileRequestTest, DotComponentsAreRefused) {
  struct Case {
    const char* type;
    const char* members;
  } cases[] = {
      {"delete", "\"path\":\"dir/..\",\"type\":\"folder\""},
      {"delete", "\"path\":\"..\",\"type\":\"folder\""},
      {"delete", "\"path\":\"../outside/sentinel\",\"type\":\"file\""},
      {"delete", "\"path\":\"..\\\\outside\\\\sentinel\""},
      {"delete", "\"path\":\"dir/./f.txt\",\"type\":\"file\""},
      {"delete", "\"path\":\".\",\"type\":\"folder\""},
      {"rename", "\"path\":\"dir/f.txt\",\"name\":\"../../outside/x\""},
      {"rename", "\"path\":\"../outside/sentinel\",\"name\":\"y\""},
      {"rename", "\"path\":\"dir/..\",\"name\":\"z\""},
      {"rename", "\"path\":\"dir\",\"name\":\"..\""},
      {"create", "\"path\":\"..\",\"name\":\"escaped\""},
      {"create", "\"path\":\"dir\",\"name\":\"../../escaped\""},
      {"list", "\"path\":\"../outside\""},
      {"list", "\"path\":\"..\""},
      {"enum", "\"path\":\"..\\\\outside\""},
      // A NUL cuts the path short where the file system reads it.
      {"delete", "\"path\":\"\\u0000a/b\",\"type\":\"folder\""},
      {"delete", "\"path\":\"dir/\\u0000\",\"type\":\"folder\""},
      {"rename", "\"path\":\"dir/f.txt\",\"name\":\"x\\u0000y\""},
      {"list", "\"path\":\"\\u0000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.members);
    EXPECT_EQ(k501, Run(c.type, Payload(c.members)));
    ExpectSentinelsKept();
    EXPECT_TRUE(Exists(root_ + "dir/sub"));
    EXPECT_FALSE(Exists(base_ + "escaped"));
    EXPECT_FALSE(Exists(base_ + "outside/x"));
  }
  EXPECT_TRUE(events_.empty());
}

}  // namespace
