// ctest-labels: remote threads
// The viewer manager: ids, defaults, look-up with references, deletion on
// the manager's thread, log lines.

#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"

#include <gtest/gtest.h>

#include <set>

#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"

namespace {

bool Listed(int id) {
  VNCClient* v = nullptr;
  if (!g_vncClientManager.FindVNCClient(id, &v))
    return false;
  v->Release();
  return true;
}

// Ids are never 0 and never those of a viewer that still exists, though they
// are drawn from a small range (1000 viewers collide without the check).
TEST(VNCClientManager, IdsUniqueAmongLiveViewers) {
  std::set<int> ids;
  for (int i = 0; i < 1000; ++i) {
    int id = g_vncClientManager.QueryVNCClient();
    EXPECT_GT(id, 0);
    EXPECT_LT(id, 110000);
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
  EXPECT_EQ(1000u, g_vncClientManager.ClientCount());
  g_vncClientManager.ClearClients();
  EXPECT_EQ(0u, g_vncClientManager.ClientCount());
}

// Task viewers take the defaults current at their creation.
TEST(VNCClientManager, DefaultsAndLookUp) {
  g_vncClientManager.SetVNCConfig(JNI::E_VNC_ENCODING_HEXTILE,
                                  JNI::E_VNC_QUALITY_LOW);
  int id = g_vncClientManager.QueryVNCClient();
  VNCClient* v = nullptr;
  EXPECT_FALSE(g_vncClientManager.FindVNCClient(id, nullptr));
  ASSERT_TRUE(g_vncClientManager.FindVNCClient(id, &v));
  EXPECT_EQ(id, v->GetClientID());
  // The stored quality shows in SetRFBQuality: the same value changes nothing.
  EXPECT_TRUE(v->SetRFBQuality(JNI::E_VNC_QUALITY_LOW));
  v->Release();
  EXPECT_FALSE(g_vncClientManager.FindVNCClient(id + 110000, &v));
  g_vncClientManager.ClearClients();
}

// Deletion needs the manager's thread: before InitManager and after
// UninitManager a deletion request leaves the viewer listed.
TEST(VNCClientManager, DeletionNeedsTheThread) {
  vnctest::ViewerRecorder rec;
  int id = g_vncClientManager.QueryVNCClient();
  g_vncClientManager.PostDeleteClient(id);
  EXPECT_TRUE(Listed(id));

  g_vncClientManager.InitManager();
  g_vncClientManager.PostDeleteClient(id);
  EXPECT_TRUE(rec.WaitUntil([&] { return g_vncClientManager.ClientCount() == 0; }));
  // A second request for the same id does nothing.
  g_vncClientManager.PostDeleteClient(id);

  int kept = g_vncClientManager.QueryVNCClient();
  g_vncClientManager.UninitManager();
  g_vncClientManager.PostDeleteClient(kept);
  EXPECT_TRUE(Listed(kept));
  g_vncClientManager.ClearClients();
}

// A viewer found by another thread stays usable while the manager's thread
// deletes it: the deletion only drops the list's reference.
TEST(VNCClientManager, FoundViewerOutlivesItsDeletion) {
  vnctest::ViewerRecorder rec;
  g_vncClientManager.InitManager();
  int id = g_vncClientManager.QueryVNCClient();
  VNCClient* v = nullptr;
  ASSERT_TRUE(g_vncClientManager.FindVNCClient(id, &v));
  g_vncClientManager.PostDeleteClient(id);
  EXPECT_TRUE(rec.WaitUntil([&] { return g_vncClientManager.ClientCount() == 0; }));
  EXPECT_EQ(id, v->GetClientID());
  EXPECT_EQ(-1, v->SendVNCPointerEvent(0, 0, 0));
  // While the object exists its id is not handed out again.
  for (int i = 0; i < 2000; ++i)
    EXPECT_NE(id, g_vncClientManager.QueryNewVNCClientID());
  v->Release();
  g_vncClientManager.UninitManager();
}

// Log and error lines: index, buffer length and missing lines.
TEST(VNCClientManager, LogLines) {
  char buffer[8] = "";
  int length = sizeof(buffer);
  EXPECT_EQ(-1, g_vncClientManager.GetVNCLog(0, buffer, length));
  g_vncClientManager.UpdateLog("first", false);
  g_vncClientManager.UpdateLog("an error", true);
  struct Row {
    bool error;
    int index;
    int length;
    int result;
    const char* text;
  } rows[] = {
      {false, 0, 8, 0, "first"},
      {false, 0, 6, 0, "first"},
      {false, 0, 5, -2, ""},  // no room for the NUL
      {false, 1, 8, -1, ""},
      {true, 0, 9, 0, "an error"},
      {true, 0, 8, -2, ""},
      {true, -1, 8, -1, ""},
  };
  for (const Row& r : rows) {
    char out[16] = "";
    int len = r.length;
    int result = r.error ? g_vncClientManager.GetVNCErr(r.index, out, len)
                         : g_vncClientManager.GetVNCLog(r.index, out, len);
    EXPECT_EQ(r.result, result) << r.index << " " << r.length;
    EXPECT_STREQ(r.text, out);
    if (result == 0) {
      EXPECT_EQ(int(strlen(r.text)), len);
    }
  }
}

// A server that makes the library log without end (cheap resize messages)
// costs a bounded store: the newest lines stay readable under the numbers
// they were reported with, older ones answer -1.
TEST(VNCClientManager, LogLinesAreBounded) {
  const int kept = int(VNCClientManager::kMaxKeptLines);
  // Lines other tests of this process logged, all still kept.
  auto count = [](bool error) {
    char out[64];
    int n = 0, len = sizeof(out);
    while ((error ? g_vncClientManager.GetVNCErr(n, out, len)
                  : g_vncClientManager.GetVNCLog(n, out, len)) != -1) {
      ++n;
      len = sizeof(out);
    }
    return n;
  };
  const int plain0 = count(false), errors0 = count(true);
  const int total = 3 * kept + 7;
  for (int i = 0; i < total; ++i) {
    std::string line = "line " + std::to_string(i);
    g_vncClientManager.UpdateLog(line.c_str(), (i % 2) != 0);
  }
  // Lines alternate between the two stores: (total + 1) / 2 plain ones.
  const int plain = plain0 + (total + 1) / 2, errors = errors0 + total / 2;
  struct Row {
    bool error;
    int index;
    int result;
    std::string text;
  } rows[] = {
      {false, 0, -1, ""},
      {false, plain - kept - 1, -1, ""},
      {false, plain - kept, 0, "line " + std::to_string(2 * (plain - plain0 - kept))},
      {false, plain - 1, 0, "line " + std::to_string(2 * (plain - plain0 - 1))},
      {false, plain, -1, ""},
      {true, errors - kept - 1, -1, ""},
      {true, errors - 1, 0, "line " + std::to_string(2 * (errors - errors0 - 1) + 1)},
  };
  for (const Row& r : rows) {
    char out[32] = "";
    int len = sizeof(out);
    int result = r.error ? g_vncClientManager.GetVNCErr(r.index, out, len)
                         : g_vncClientManager.GetVNCLog(r.index, out, len);
    EXPECT_EQ(r.result, result) << r.error << " " << r.index;
    EXPECT_EQ(r.text, std::string(out)) << r.error << " " << r.index;
  }
}

}  // namespace
