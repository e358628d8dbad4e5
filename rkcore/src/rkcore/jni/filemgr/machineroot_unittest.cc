#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"

#include "gtest/gtest.h"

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

  std::string saved = machine_root;
  machine_root = "/srv/root/";
  EXPECT_TRUE(IsUnderMachineRoot("/srv/root/a"));
  EXPECT_TRUE(IsUnderMachineRoot("/srv/root"));
  EXPECT_FALSE(IsUnderMachineRoot("/srv/rootx/a"));
  EXPECT_FALSE(IsUnderMachineRoot("/srv/"));
  EXPECT_TRUE(IsMachineRoot("/srv/root"));
  EXPECT_TRUE(IsMachineRoot("/srv//root//"));
  EXPECT_FALSE(IsMachineRoot("/srv/root/a"));
  machine_root = saved;
}

}  // namespace
