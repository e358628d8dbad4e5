/*
 * Tests RemoteFileRequestProcess against a real temporary tree. Each test builds a machine root
 * with known files and pinned times, points the global machine_root at it, and drives
 * OnWebSrvEvent with task id 42 and one fixed peer. It compares the JSON reply text byte for byte,
 * along with the events the notify hook records. The check hook reads own_code_ on every call
 * through WrongCodeThrottle::CodeMatches, so a test can change who is authorised. A sentinel
 * folder beside the root, and TreeDigest, show that refused requests change nothing outside.
 * ServedFolderLinksTest adds symbolic links and a CLocalFileSrv, so the HTTP get and put routes
 * are probed next to the IQ requests.
 */
#include "rkcore/src/rkcore/jni/remoteftp/remotefilerequestprocess.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/localfilesrv.h"
#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"
#include "talk/base/fileutils.h"
#include "talk/base/pathutils.h"
#include "testsupport/tempfolder.h"

namespace {

// The code every Payload carries. The golden case with the same text in upper case is accepted, so
// the comparison ignores letter case.
const char kCode[] = "0123456789abcdef0123456789abcdef";
// 2013/05/07 09:30:00 UTC.
const time_t kMTime = 1367919000;

// One call of the notify hook, kept so that expected and recorded events compare with ==.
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

// Lets gtest print an Event when an EXPECT_EQ on events fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.id << "," << e.peer << "," << e.event << ","
            << e.text0 << "," << e.text1 << "}";
}

// Pins access and modification time to kMTime after writing, because the write itself sets them to
// now. Under TZ=UTC, every listed "mt" is then one known text.
void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  struct utimbuf times = {kMTime, kMTime};
  utime(path.c_str(), &times);
}

// The mkdir result is ignored, so calling this on an existing folder only resets its times;
// Populate and MachineRootListing rely on that.
void MakeDir(const std::string& path) {
  mkdir(path.c_str(), 0700);
  struct utimbuf times = {kMTime, kMTime};
  utime(path.c_str(), &times);
}

// stat follows links, so a link whose target is missing reads as absent.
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
  // The pattern needs exactly 19 characters of digits, "/", " " and ":" after "ct":", which is the
  // shape of the formatted time.
  return std::regex_replace(text, std::regex("\"ct\":\"[0-9/ :]{19}\""),
                            "\"ct\":\"C\"");
}

// Payload("\"path\":\"dir\"") gives {"auth":"<kCode>","path":"dir"}, and Payload("") gives the
// auth member alone.
std::string Payload(const std::string& members) {
  return "{\"auth\":\"" + std::string(kCode) + "\"" +
         (members.empty() ? "" : "," + members) + "}";
}

// A temporary machine root holding dir/ (with f.txt, 5 bytes, and sub/),
// plus a sentinel folder beside the root that no request may reach.
class RemoteFileRequestTest : public ::testing::Test {
 protected:
  // TZ is forced to UTC so the times formatted from kMTime match the golden text on any host.
  // machine_root is global, so its value is saved and TearDown restores it.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    saved_ = machine_root.Get();
    Populate(tmp_.path());
    RemoteFileRequestProcess::Hooks hooks;
    // The lambda reads own_code_ when called, not when built, so clearing it after SetUp takes
    // effect.
    hooks.check_code = [this](const std::string&, const std::string& code) {
      return WrongCodeThrottle::CodeMatches(own_code_, code);
    };
    // Every hook call is appended in order; tests clear events_ before the request whose events
    // they check.
    hooks.notify = [this](unsigned int id, const std::string& peer, int event,
                          const std::string& t0, const std::string& t1) {
      events_.push_back({id, peer, event, t0, t1});
    };
    proc_.reset(new RemoteFileRequestProcess(hooks));
  }
  // A fresh tree under base (an existing folder ending in "/").
  void Populate(const std::string& base) {
    // base must end in "/", since names are appended to it directly. machine_root is set only
    // after the tree exists.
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
    machine_root.Set(root_);
  }
  void TearDown() override { machine_root.Set(saved_); }

  // reply starts as "untouched", so a handler that leaves it alone shows in the result.
  std::string Run(const std::string& type, const std::string& payload,
                  int expect_rc = 0) {
    std::string reply = "untouched";
    EXPECT_EQ(expect_rc, proc_->OnWebSrvEvent(42, "v@rokva/rk_1", 0, type,
                                              payload, reply));
    return reply;
  }
  // Checks the file outside the root and three items inside it, which most refused requests must
  // not touch.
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

// Exact reply bytes: members in the order ret, then msg, with no spaces.
const char kOk[] = "{\"ret\":0,\"msg\":\"Ok\"}";
const char k401[] = "{\"ret\":401,\"msg\":\"unauthorized\"}";
const char k500[] = "{\"ret\":500,\"msg\":\"internal server error\"}";
const char k501[] = "{\"ret\":501,\"msg\":\"invalid request\"}";
const char k510[] = "{\"ret\":510,\"msg\":\"path dose not exists\"}";
// The listing of dir after MaskCreated: f.txt has size "5" from "hello", and sub has no size or
// type member.
const char kDirListing[] =
    "\"file\":[{\"ct\":\"C\",\"mt\":\"2013/05/07 09:30:00\",\"name\":"
    "\"f.txt\",\"size\":\"5\",\"type\":\"file\"}],\"folder\":[{\"ct\":\"C\","
    "\"mt\":\"2013/05/07 09:30:00\",\"name\":\"sub\"}]";

// Read-only requests: every reply byte for byte, and the events raised.
TEST_F(RemoteFileRequestTest, GoldenRepliesOfReadingRequests) {
  const std::string listing = kDirListing;
  struct Case {
    std::string type, payload, reply;
    // Only list and terminate raise an event among these cases: 4 carries the path as sent, and 9
    // carries empty text.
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
  // The requests here change nothing, so one tree serves all cases; events_ is cleared so each
  // case sees only its own events.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    events_.clear();
    // MaskCreated is needed because "ct" cannot be pinned the way "mt" is.
    EXPECT_EQ(c.reply, MaskCreated(Run(c.type, c.payload)));
    if (c.event == 0) {
      EXPECT_TRUE(events_.empty());
    } else {
      ASSERT_EQ(1u, events_.size());
      // For list, text0 is the path after separators are rewritten: "\\dir\\" is reported and
      // echoed as "/dir/", while enum echoes the path untouched.
      EXPECT_EQ((Event{42, "v@rokva/rk_1", c.event, c.event_path, ""}),
                events_[0]);
    }
  }
  // Unknown types and other modes are left to other handlers.
  std::string reply = "untouched";
  // Type matching is case sensitive: "LIST" is not handled.
  EXPECT_EQ(-1, proc_->OnWebSrvEvent(1, "p", 0, "LIST", Payload(""), reply));
  // Mode 1 is not handled even for a known type, and reply keeps its old text.
  EXPECT_EQ(-1, proc_->OnWebSrvEvent(1, "p", 1, "list", Payload(""), reply));
  EXPECT_EQ("untouched", reply);
  ExpectSentinelsKept();
}

TEST_F(RemoteFileRequestTest, MachineRootListing) {
  // machine_root is this test's root; its listing says "/" and "computer".
  MakeDir(root_ + "empty");
  // A single backslash names the machine root: its reply carries type "computer" and an empty
  // "volume" array.
  std::string reply = MaskCreated(Run("list", Payload("\"path\":\"\\\\\"")));
  // The reply must begin with an empty file array, because the root holds only folders.
  EXPECT_EQ(0u, reply.find("{\"file\":[],\"folder\":["));
  EXPECT_NE(std::string::npos,
            reply.find("],\"root\":{\"path\":\"/\",\"type\":\"computer\"},"
                       "\"volume\":[]}"));
  EXPECT_NE(std::string::npos, reply.find("\"name\":\"dir\""));
  EXPECT_NE(std::string::npos, reply.find("\"name\":\"empty\""));
}

// An empty own code matches nothing, an empty key included.
TEST_F(RemoteFileRequestTest, EmptyOwnCodeAuthorisesNobody) {
  // Cleared after SetUp; the hook sees the empty code on the next call.
  own_code_.clear();
  // Missing, empty and null auth all read as "" through TextMember, and "" still fails against an
  // empty own code.
  for (const char* payload : {"{}", "{\"auth\":\"\"}", "{\"auth\":null}"}) {
    EXPECT_EQ(k401, Run("handshake", payload)) << payload;
    // delete is refused with 401 too, so dir survives, as ExpectSentinelsKept confirms.
    EXPECT_EQ(k401, Run("delete", std::string(payload).insert(1, "\"path\":\"dir\",")));
  }
  ExpectSentinelsKept();
}

// Changing requests: the reply, and what the file system holds afterwards.
TEST_F(RemoteFileRequestTest, GoldenRepliesOfChangingRequests) {
  struct Case {
    std::string type, members, reply;
    // Paths relative to root_ that must, or must not, exist after the request.
    std::vector<std::string> present, absent;
    // A text0 beginning "R/" means root_: delete and rename report absolute paths, for example
    // "R/dir/f.txt" becomes root_ + "dir/f.txt".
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
    // Each case gets its own caseN folder and fresh tree, so one case's change cannot leak into
    // the next; Populate also repoints machine_root.
    std::string base = tmp_.path() + "case" + std::to_string(n++) + "/";
    MakeDir(base);
    Populate(base);
    events_.clear();
    // Among the cases: deleting a missing path, or one whose type does not match, still answers Ok
    // and raises event 5. Renaming onto an existing folder gives 500, and a missing source gives
    // 510. create makes missing parents, names the folder "New folder" when no name is given, and
    // answers 500 under a file.
    EXPECT_EQ(c.reply, Run(c.type, Payload(c.members)));
    for (const std::string& p : c.present)
      EXPECT_TRUE(Exists(root_ + p)) << p;
    for (const std::string& p : c.absent)
      EXPECT_FALSE(Exists(root_ + p)) << p;
    std::vector<Event> want = c.events;
    // A delete of type folder reports its path with a trailing "/", for example "R/dir/" for
    // "dir".
    for (Event& e : want)
      if (e.text0.compare(0, 2, "R/") == 0)
        e.text0 = root_ + e.text0.substr(2);
    EXPECT_EQ(want, events_);
    // Read of the sentinel is checked for every case, since each case's tree has its own outside
    // folder.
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
  // No rebuild between cases: each must leave the tree unchanged, and a later case would show an
  // earlier one's damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.members);
    EXPECT_EQ(k501, Run(c.type, Payload(c.members)));
    ExpectSentinelsKept();
    // Also guards against removing a folder through "dir/..", which the sentinel checks would
    // miss.
    EXPECT_TRUE(Exists(root_ + "dir/sub"));
    // create through ".." would have made "escaped" beside the root.
    EXPECT_FALSE(Exists(base_ + "escaped"));
    EXPECT_FALSE(Exists(base_ + "outside/x"));
  }
  // Refusals happen before any event is raised, so none are recorded across all cases.
  EXPECT_TRUE(events_.empty());
}

// A rename's new name is a name: one holding "/" or "\" (which would move
// the item into another folder) is refused before anything is touched, and
// no event is raised for it.
TEST_F(RemoteFileRequestTest, RenameNewNameIsNeverAPath) {
  // In the C++ source "sub\\\\moved" is JSON for sub\moved, a single backslash.
  const char* names[] = {"sub/moved", "sub\\\\moved", "/moved", "moved/",
                         "\\\\moved", "a\\\\b"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Each name is tried on a file and on a folder.
    for (const char* path : {"dir/f.txt", "empty"}) {
      EXPECT_EQ(k501, Run("rename", Payload(std::string("\"path\":\"") + path +
                                            "\",\"name\":\"" + name + "\"")));
    }
    ExpectSentinelsKept();
    EXPECT_FALSE(Exists(root_ + "dir/sub/moved"));
    EXPECT_FALSE(Exists(root_ + "dir/moved"));
    // A file literally named a\b in dir, which a rename that kept the backslash as a character
    // would create.
    EXPECT_FALSE(Exists(root_ + "dir/a\\b"));
  }
  EXPECT_TRUE(events_.empty());
}

// Across a mount point inside the folder a move is a copy, which would
// write through a link at the destination: a new name that reaches into
// another file system is refused, and nothing outside the folder is
// written.
TEST_F(RemoteFileRequestTest, RenameCannotCrossIntoAnotherFileSystem) {
  // The mount point must exist before tmpfs is mounted on it.
  MakeDir(root_ + "mnt");
  // A private mount namespace keeps the mount to this process.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", (root_ + "mnt").c_str(), "tmpfs", 0, "size=64k") != 0) {
    // Without the right to make a namespace and mount, the test returns early and passes.
    printf("skipped: cannot mount a tmpfs here (%s)\n", strerror(errno));
    return;
  }
  // A link on the other file system pointing at a path outside the root that does not exist yet.
  ASSERT_EQ(0, symlink((base_ + "outside/planted").c_str(),
                       (root_ + "mnt/evil").c_str()));
  Write(root_ + "top.txt", "top");
  // The request is refused with 501: the planted file is never created and the source keeps its
  // content.
  EXPECT_EQ(k501, Run("rename", Payload("\"path\":\"top.txt\","
                                        "\"name\":\"mnt/evil\"")));
  EXPECT_FALSE(Exists(base_ + "outside/planted"));
  EXPECT_EQ("top", Read(root_ + "top.txt"));
  ExpectSentinelsKept();
  // Unmounted so the temporary folder can be removed.
  umount((root_ + "mnt").c_str());
}

// Everything below folder (ending in "/"), links not followed: names, kinds,
// modes, contents and link targets, in name order. Equal texts mean an
// unchanged tree.
std::string TreeDigest(const std::string& folder) {
  // Entries are sorted, because readdir order is not fixed, so equal trees give equal text.
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    std::string path = folder + name;
    struct stat st;
    // lstat does not follow links. An entry that vanished after readdir is skipped.
    if (lstat(path.c_str(), &st) != 0)
      continue;
    // The full st_mode is included, so a change of kind or permission also changes the digest.
    out += name + " " + std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof(target));
      // A readlink failure returns -1; it is read as an empty target rather than as a negative
      // length.
      out += "-> " + std::string(target, n > 0 ? n : 0) + "\n";
    } else if (S_ISDIR(st.st_mode)) {
      out += "{\n" + TreeDigest(path + "/") + "}\n";
    } else {
      out += Read(path) + "\n";
    }
  }
  return out;
}

// The fixture's root with symbolic links beside its own files: to a file, a
// folder and "/" outside it (absolute and relative), one whose target does
// not exist yet, and two that stay inside. A file server for the same root
// answers the HTTP routes.
class ServedFolderLinksTest : public RemoteFileRequestTest {
 protected:
  // outside_before_ must not be empty: a deleted outside folder digests to "", so an empty
  // baseline would hide its removal.
  void SetUp() override {
    RemoteFileRequestTest::SetUp();
    Rebuild();
    ASSERT_NE("", outside_before_);
    srv_.reset(new CLocalFileSrv(7, "v@rokva/rk_1", nullptr));
    // The HTTP routes are served on port_, which the tests' Http calls use.
    ASSERT_EQ(0, srv_->StartWebSrv(0, port_));
  }
  // Both trees afresh, whatever an earlier request did to them.
  void Rebuild() {
    // Populate only adds, so both trees are deleted first to undo anything an earlier request
    // created, moved or removed.
    for (const char* name : {"root/", "outside/"}) {
      talk_base::Pathname folder(base_ + name);
      if (talk_base::Filesystem::IsFolder(folder))
        talk_base::Filesystem::DeleteFolderAndContents(folder);
    }
    Populate(base_);
    outside_ = base_ + "outside/";
    MakeDir(outside_ + "sub");
    Write(outside_ + "secret", "secret");
    Write(outside_ + "sub/deep", "deep");
    // The link targets are an absolute outside file and folder, "../outside" resolved from root_,
    // "/", an absolute outside path that does not exist, and two inside (one relative, one
    // absolute).
    Link(outside_ + "secret", "link_file");
    Link(outside_ + "sub", "link_dir");
    Link("../outside", "link_rel");
    Link("/", "link_root");
    Link(outside_ + "planted", "dangling");
    Link("dir/f.txt", "in_link_file");
    Link(root_ + "dir/sub", "in_link_dir");
    // Taken after the links exist, so every later digest of outside must equal it.
    outside_before_ = TreeDigest(outside_);
  }
  void TearDown() override {
    srv_.reset();
    RemoteFileRequestTest::TearDown();
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(0, symlink(target.c_str(), (root_ + name).c_str())) << name;
  }
  // One HTTP request to the file server: the whole reply.
  std::string Http(const std::string& route, const std::string& path,
                   const std::string& body = "") {
    // Only the "put" route uses PUT with a Content-Length. path goes into the query verbatim, so
    // callers encode it themselves, as "link_rel%2Fsecret" does.
    std::string method = route == "put" ? "PUT" : "GET";
    std::string request = method + " /file/" + route + "?path=" + path +
                          " HTTP/1.1\r\nHost: x\r\n";
    if (method == "PUT")
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The empty line ends the headers; the body follows it.
    return webserver::Exchange(port_, request + "\r\n" + body);
  }

  std::string outside_, outside_before_;
  std::unique_ptr<CLocalFileSrv> srv_;
  int port_ = 0;
};

// Every door a peer with the code has to the disk, aimed through the links
// that lead out: nothing outside is listed, read, written, created, moved
// or removed.
TEST_F(ServedFolderLinksTest, NoRequestLeadsOutOfTheFolder) {
  // "link_root" followed by the absolute outside_ path, which reaches outside through the link to
  // "/".
  const std::string via_root = "link_root" + outside_;
  const std::string kRefused = k501;
  struct Case {
    const char* door;  // an IQ request type, or "get"/"put" over HTTP
    std::string members_or_path;
    // list and enum through an outward link answer with the root member only, as for a folder that
    // does not exist. The changing requests answer 501.
    std::string expect;  // IQ reply; for HTTP "404"
  } cases[] = {
      {"list", "\"path\":\"link_dir\"",
       "{\"root\":{\"path\":\"link_dir\",\"type\":\"folder\"}}"},
      {"list", "\"path\":\"link_rel\"",
       "{\"root\":{\"path\":\"link_rel\",\"type\":\"folder\"}}"},
      {"list", "\"path\":\"link_root\"",
       "{\"root\":{\"path\":\"link_root\",\"type\":\"folder\"}}"},
      {"list", "\"path\":\"link_dir/\"",
       "{\"root\":{\"path\":\"link_dir/\",\"type\":\"folder\"}}"},
      {"enum", "\"path\":\"link_rel\\\\sub\"",
       "{\"root\":{\"path\":\"link_rel\\\\sub\",\"type\":\"folder\"}}"},
      {"enum", "\"path\":\"link_root/etc\"",
       "{\"root\":{\"path\":\"link_root/etc\",\"type\":\"folder\"}}"},
      {"delete", "\"path\":\"link_dir/deep\",\"type\":\"file\"", kRefused},
      {"delete", "\"path\":\"link_rel/sub\",\"type\":\"folder\"", kRefused},
      {"delete", "\"path\":\"link_rel/secret\"", kRefused},
      {"delete", "\"path\":\"" + via_root + "sub\",\"type\":\"folder\"",
       kRefused},
      {"create", "\"path\":\"link_dir\",\"name\":\"made\"", kRefused},
      {"create", "\"path\":\"/\",\"name\":\"link_rel/made\"", kRefused},
      {"create", "\"path\":\"" + via_root + "\",\"name\":\"made\"", kRefused},
      {"rename", "\"path\":\"link_dir/deep\",\"name\":\"moved\"", kRefused},
      {"rename", "\"path\":\"link_rel/sub\",\"name\":\"moved\"", kRefused},
      {"rename", "\"path\":\"empty\",\"name\":\"link_dir/in\"", kRefused},
      {"rename", "\"path\":\"dir\",\"name\":\"link_rel/sub/in\"", kRefused},
      {"rename", "\"path\":\"" + via_root + "secret\",\"name\":\"moved\"",
       kRefused},
      {"get", "link_file", "404"},
      {"get", "link_dir/deep", "404"},
      {"get", "link_rel%2Fsecret", "404"},
      {"get", "link_root/etc/hostname", "404"},
      {"get", via_root + "secret", "404"},
      {"put", "link_file", "404"},
      {"put", "link_dir/new", "404"},
      {"put", "link_rel/sub/made/new", "404"},
      {"put", "dangling", "404"},
      {"put", via_root + "new", "404"},
  };
  for (const Case& c : cases) {
    std::string door = c.door;
    SCOPED_TRACE(door + " " + c.members_or_path);
    // Rebuilt per case, so a case that did change something cannot hide behind an earlier one.
    Rebuild();
    if (door == "get" || door == "put") {
      std::string reply =
          Http(door, c.members_or_path, door == "put" ? "planted" : "");
      EXPECT_EQ(404, webserver::StatusOf(reply)) << reply;
      // The text of the outside file must not appear anywhere in the reply, headers included.
      EXPECT_EQ(std::string::npos, reply.find("secret"));
    } else {
      EXPECT_EQ(c.expect, Run(door, Payload(c.members_or_path)));
    }
    // Outside must be unchanged by every route, including a refused PUT of "planted".
    EXPECT_EQ(outside_before_, TreeDigest(outside_));
  }
  Rebuild();
  // The machine-root listing leaves out the links that lead out (their
  // times and sizes are the outside's) and keeps those that stay inside.
  std::string listing = Run("list", Payload("\"path\":\"/\""));
  // Outward links are left out of the root listing, even the dangling one.
  for (const char* name : {"link_file", "link_dir", "link_rel", "link_root",
                           "dangling"}) {
    EXPECT_EQ(std::string::npos,
              listing.find("\"name\":\"" + std::string(name) + "\""))
        << name << listing;
  }
  // Inward links stay listed under their own names.
  EXPECT_NE(std::string::npos, listing.find("\"in_link_file\"")) << listing;
  EXPECT_NE(std::string::npos, listing.find("\"in_link_dir\"")) << listing;
  // Removing a link that leads out removes the link, not what it names.
  EXPECT_EQ(kOk, Run("delete", Payload("\"path\":\"link_dir\",\"type\":"
                                      "\"folder\"")));
  // A delete without a type also removes just the link.
  EXPECT_EQ(kOk, Run("delete", Payload("\"path\":\"link_file\"")));
  EXPECT_FALSE(Exists(root_ + "link_dir"));
  // The folder the removed link named, and its contents, are still outside.
  EXPECT_EQ(outside_before_, TreeDigest(outside_));
  ExpectSentinelsKept();
}

// Links whose targets stay inside the folder work through every door.
TEST_F(ServedFolderLinksTest, LinksInsideKeepWorking) {
  // The GET through the link returns the body of dir/f.txt.
  std::string reply = Http("get", "in_link_file");
  EXPECT_EQ(200, webserver::StatusOf(reply));
  EXPECT_EQ("hello", webserver::BodyOf(reply));
  reply = Http("get", "in_link_dir/inner");
  EXPECT_EQ(200, webserver::StatusOf(reply));
  EXPECT_EQ("inner", webserver::BodyOf(reply));
  // A new file through the inward folder link answers 201 and lands in dir/sub.
  EXPECT_EQ(201, webserver::StatusOf(Http("put", "in_link_dir/up", "up")));
  EXPECT_EQ("up", Read(root_ + "dir/sub/up"));
  // Overwriting through the file link answers 200 and rewrites the target.
  EXPECT_EQ(200, webserver::StatusOf(Http("put", "in_link_file", "HELLO")));
  EXPECT_EQ("HELLO", Read(root_ + "dir/f.txt"));

  reply = Run("list", Payload("\"path\":\"in_link_dir\""));
  EXPECT_NE(std::string::npos, reply.find("\"name\":\"inner\"")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"name\":\"up\"")) << reply;
  // create through the inward link makes the folder inside dir/sub, and the reply names it.
  EXPECT_EQ("{\"msg\":\"Ok\",\"path\":\"made\",\"ret\":0}",
            Run("create", Payload("\"path\":\"in_link_dir\",\"name\":"
                                  "\"made\"")));
  EXPECT_TRUE(Exists(root_ + "dir/sub/made"));
  // A rename inside the linked folder keeps the content under the new name.
  EXPECT_EQ(kOk, Run("rename", Payload("\"path\":\"in_link_dir/up\","
                                       "\"name\":\"down\"")));
  EXPECT_EQ("up", Read(root_ + "dir/sub/down"));
  EXPECT_EQ(kOk, Run("delete", Payload("\"path\":\"in_link_dir/down\","
                                       "\"type\":\"file\"")));
  EXPECT_FALSE(Exists(root_ + "dir/sub/down"));
  // A link is removed as a link; what it names stays.
  EXPECT_EQ(kOk, Run("delete", Payload("\"path\":\"in_link_dir\"")));
  // The link is gone, but dir/sub/inner, which it named, still holds its text.
  EXPECT_FALSE(Exists(root_ + "in_link_dir"));
  EXPECT_EQ("inner", Read(root_ + "dir/sub/inner"));
  // Nothing in this test reaches outside, so the outside tree still matches its first digest.
  EXPECT_EQ(outside_before_, TreeDigest(outside_));
}

}  // namespace
