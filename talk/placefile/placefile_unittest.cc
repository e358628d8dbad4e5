// Putting a finished file in place: its bytes on the disk before the
// rename, the folder after it, a refused or failed step leaving the final
// name as it was.
#include "talk/placefile/placefile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/placefile/placefile_testutil.h"
#include "testsupport/tempfolder.h"

namespace talk_base {
namespace {

using testing::RecordingPlaceSteps;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "(none)";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new file at path holding bytes, open for writing; -1 on failure.
int WriteNew(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0 &&
      write(fd, bytes.data(), bytes.size()) !=
          static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Every mode over a free and a taken name, and a flush that fails: the
// steps come in the order flush, rename, folder, and a step that fails
// stops the rest with the final name untouched.
TEST(PlaceFile, FlushRenameFolderInThatOrder) {
  struct Row {
    const char* what;
    PlaceMode mode;
    bool taken;
    int sync_error;
    bool placed;
    int error;
    std::vector<std::string> lines;  // "F" stands for the final path
  } rows[] = {
      {"new name", kPlaceReplacing, false, 0, true, 0,
       {"sync 5", "rename synced -> F replacing", "sync folder D"}},
      {"over a file", kPlaceReplacing, true, 0, true, 0,
       {"sync 5", "rename synced -> F replacing", "sync folder D"}},
      {"new name, kept", kPlaceNoReplace, false, 0, true, 0,
       {"sync 5", "rename synced -> F noreplace", "sync folder D"}},
      {"taken name, kept", kPlaceNoReplace, true, 0, false, EEXIST,
       {"sync 5", "rename synced -> F noreplace failed"}},
      {"flush fails", kPlaceReplacing, true, EIO, false, EIO,
       {"sync 5 failed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rktest::TempFolder dir("rk_placefile");
    ASSERT_FALSE(dir.path().empty());
    const std::string final_path = dir.path() + "report.txt";
    const std::string temp_path = dir.path() + ".report.txt.x.part";
    if (row.taken) {
      std::ofstream(final_path) << "old";
    }
    int fd = WriteNew(temp_path, "fresh");
    ASSERT_GE(fd, 0);
    RecordingPlaceSteps steps;
    steps.FailNextSync(row.sync_error);
    int error = 0;
    EXPECT_EQ(row.placed,
              PlaceFile(fd, temp_path, final_path, row.mode, &error));
    close(fd);
    EXPECT_EQ(row.error, error);
    std::vector<std::string> want;
    const std::string folder = dir.path().substr(0, dir.path().size() - 1);
    for (std::string line : row.lines) {
      size_t at = line.find(" F ");
      if (at != std::string::npos)
        line.replace(at + 1, 1, final_path);
      if (line == "sync folder D")
        line = "sync folder " + folder;
      want.push_back(line);
    }
    EXPECT_EQ(want, steps.lines());
    EXPECT_EQ(row.placed ? "fresh" : (row.taken ? "old" : "(none)"),
              Read(final_path));
    // A file that did not take its name stays where it was written.
    EXPECT_EQ(row.placed ? "(none)" : "fresh", Read(temp_path));
  }
}

// The system's own steps, a name without a folder included.
TEST(PlaceFile, SystemStepsPlaceTheFile) {
  rktest::TempFolder dir("rk_placefile");
  ASSERT_FALSE(dir.path().empty());
  int fd = WriteNew(dir.path() + ".t", "bytes");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(PlaceFile(fd, dir.path() + ".t", dir.path() + "f",
                        kPlaceNoReplace, nullptr));
  close(fd);
  EXPECT_EQ("bytes", Read(dir.path() + "f"));

  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  fd = WriteNew(".u", "here");
  ASSERT_GE(fd, 0);
  {
    RecordingPlaceSteps steps;
    EXPECT_TRUE(PlaceFile(fd, ".u", "g", kPlaceReplacing, nullptr));
    EXPECT_EQ((std::vector<std::string>{"sync 4", "rename synced -> g replacing",
                                        "sync folder ."}),
              steps.lines());
  }
  close(fd);
  EXPECT_EQ("here", Read("g"));
  ASSERT_EQ(0, chdir(cwd));
}

}  // namespace
}  // namespace talk_base
