// ctest-labels: threads
#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/machineroot_testutil.h"
#include "testsupport/tempfolder.h"

namespace {

TEST(PathFix, SeparatorsCollapseAndTrailingSlash) {
  struct Case {
    const char* in;
    bool trailing;
    const char* out;
  } cases[] = {
      {"/a/b", false, "/a/b"},
      {"\\\\a\\/\\b", false, "/a/b"},
      {"//a////b//", false, "/a/b/"},
      {"/a/b", true, "/a/b/"},
      {"/a/b/", true, "/a/b/"},
      {"C:\\dir", true, "C:/dir/"},
      {"", false, ""},
      {"", true, "/"},
      {"/./..", false, "/./.."},  // left for the callers to refuse
  };
  for (const Case& c : cases) {
    std::string path = c.in;
    PathFix(path, c.trailing);
    EXPECT_EQ(c.out, path) << c.in;
  }
}

TEST(PathFix, DotComponentsAndRootChecks) {
  struct Case {
    const char* path;
    bool dots;
  } cases[] = {
      {"/x/..", true},      {"/x/../y", true},  {"..\\y", true},
      {".", true},          {"/a/./b", true},   {"/a/.b", false},
      {"/a/b..", false},    {"/...", false},    {"/a\\..\\b", true},
      {"/a/b", false},      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.dots, HasDotComponent(c.path)) << c.path;

  rktest::RootGuard guard("/srv/root/");
  ServedFolder served;
  EXPECT_EQ("/srv/root/", served.root());
  EXPECT_TRUE(served.Contains("/srv/root/a"));
  EXPECT_TRUE(served.Contains("/srv/root"));
  EXPECT_FALSE(served.Contains("/srv/rootx/a"));
  EXPECT_FALSE(served.Contains("/srv/"));
  EXPECT_TRUE(served.IsRoot("/srv/root"));
  EXPECT_TRUE(served.IsRoot("/srv//root//"));
  EXPECT_FALSE(served.IsRoot("/srv/root/a"));
}

// A served folder with links on the way: each path is resolved to where it
// lands, or refused when a link would take it out.
TEST(ServedFolder, ResolvesLinksOnlyWhileTheyStayInside) {
  rktest::TempFolder tmp("rk_served");
  ASSERT_FALSE(tmp.path().empty());
  char* real = realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(nullptr, real);
  const std::string base = std::string(real) + "/";
  free(real);
  const std::string root = base + "root/";
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  ASSERT_EQ(0, mkdir((root + "d").c_str(), 0700));
  ASSERT_EQ(0, mkdir((base + "out").c_str(), 0700));
  ASSERT_EQ(0, symlink("d", (root + "in").c_str()));
  ASSERT_EQ(0, symlink((base + "out").c_str(), (root + "out").c_str()));
  ASSERT_EQ(0, symlink("../out", (root + "d/up").c_str()));
  ASSERT_EQ(0, symlink("/", (root + "slash").c_str()));
  ASSERT_EQ(0, symlink((base + "none").c_str(), (root + "gone").c_str()));
  ASSERT_EQ(0, symlink("loop", (root + "loop").c_str()));
  // The root named through a link resolves all the same.
  ASSERT_EQ(0, symlink(root.c_str(), (base + "alias").c_str()));

  ServedFolder served(base + "alias");
  const auto F = ServedFolder::kFollowLast;
  const auto K = ServedFolder::kKeepLast;
  struct Case {
    std::string path;
    ServedFolder::LastLink last;
    const char* out;  // relative to root; null: refused
  } cases[] = {
      {"", F, ""},
      {"/", F, ""},
      {"d/x", F, "d/x"},
      {"in", F, "d"},
      {"in/", F, "d/"},
      {"in", K, "in"},
      {"in/new/deeper", F, "d/new/deeper"},
      {"out", K, "out"},  // the link itself, as delete and rename take it
      {"out", F, nullptr},
      {"out/x", K, nullptr},
      {"d/up", F, nullptr},
      {"in/up/x", K, nullptr},
      {"slash", F, nullptr},
      {"slash/etc", F, nullptr},
      {"gone", F, nullptr},
      {"gone/x", K, nullptr},
      {"loop/x", F, nullptr},
      {"d/../out", F, nullptr},
      {"missing/out", F, "missing/out"},
      // A backslash left in the text is part of a name.
      {"in\\x", F, "in\\x"},
      {"d//x", F, "d/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.last == F ? " follow" : " keep"));
    std::string out = "untouched";
    bool ok = served.Resolve(served.root() + c.path, c.last, &out);
    if (c.out == nullptr) {
      EXPECT_FALSE(ok) << out;
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(root + c.out, out);
    }
  }
  std::string out;
  EXPECT_FALSE(served.Resolve(base + "out", F, &out));
  EXPECT_TRUE(served.Keeps(root + "in"));
  EXPECT_TRUE(served.Keeps(root + "d"));
  EXPECT_FALSE(served.Keeps(root + "out"));
  EXPECT_FALSE(served.Keeps(root + "slash"));
  EXPECT_FALSE(served.Keeps(root + "gone"));

  // The whole disk: paths are taken as written, links and all.
  ServedFolder disk("/");
  EXPECT_TRUE(disk.WholeDisk());
  EXPECT_TRUE(disk.Resolve(root + "out/x", F, &out));
  EXPECT_EQ(root + "out/x", out);
  EXPECT_TRUE(disk.Keeps(root + "slash"));
  // A folder that cannot be resolved serves nothing.
  ServedFolder missing(base + "none");
  EXPECT_FALSE(missing.Resolve(base + "none/x", F, &out));
}

// The root is replaced while other threads take their copies of it, as the
// client object does while web-server workers serve requests: each copy is
// one of the texts set, whole.
TEST(MachineRoot, SetWhileRequestsReadIt) {
  rktest::RootGuard guard("/first/");
  std::atomic<bool> stop(false);
  std::atomic<int> torn(0);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 20000 && !stop; ++n) {
        std::string root = ServedFolder().root();
        if (root != "/first/" && root != "/second/root/folder/")
          ++torn;
      }
    });
  }
  for (int n = 0; n < 20000; ++n)
    machine_root.Set(n % 2 ? "/first/" : "/second/root/folder/");
  stop = true;
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(0, torn.load());
}

}  // namespace
