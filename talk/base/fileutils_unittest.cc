#include "talk/base/fileutils.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/filestream.h"
#include "talk/base/stream.h"
#include "talk/base/unixfilesystem.h"
#include "testsupport/tempfolder.h"
#include "testsupport/expectedassert.h"

namespace talk_base {
namespace {

namespace fs = std::filesystem;

// A fresh folder under /tmp for each test, removed afterwards. The
// standard library does the setting up and checking, so that the code
// under test is never its own witness.
class FileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  void TearDown() override {
    if (!mount_point_.empty())
      umount2(mount_point_.c_str(), MNT_DETACH);
  }

  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Mounts a tmpfs of the given size (in a mount namespace of this process
  // when possible, so that nothing outlives the test). False when mounting
  // is refused here.
  bool MountTmpfs(const std::string& folder, const std::string& size) {
    fs::create_directories(folder);
    if (unshare(CLONE_NEWNS) == 0)
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::string options = "size=" + size;
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return false;
    }
    mount_point_ = folder;
    return true;
  }

  UnixFilesystem filesystem_;
  rktest::TempFolder temp_{"rk_fileutils"};
  const std::string root_ = temp_.path();
  std::string mount_point_;
};

std::set<std::string> Walk(const std::string& folder) {
  std::set<std::string> names;
  DirectoryIterator it;
  if (!it.Iterate(Pathname(folder)))
    return names;
  do {
    names.insert(it.Name());
  } while (it.Next());
  return names;
}

TEST_F(FileTest, IteratorReportsEveryEntry) {
  WriteFile(root_ + "a.txt", "abc");
  fs::create_directory(root_ + "d");

  DirectoryIterator it;
  ASSERT_TRUE(it.Iterate(Pathname(root_)));
  std::set<std::string> names;
  do {
    names.insert(it.Name());
    if (it.Name() == "a.txt") {
      EXPECT_FALSE(it.IsDirectory());
      EXPECT_EQ(3u, it.FileSize());
      struct stat st;
      ASSERT_EQ(0, stat((root_ + "a.txt").c_str(), &st));
      EXPECT_EQ(st.st_mtime, it.FileModifyTime());
    }
    if (it.Name() == "d") {
      EXPECT_TRUE(it.IsDirectory());
    }
    EXPECT_EQ(it.Name() == "." || it.Name() == "..", it.IsDots());
  } while (it.Next());
  EXPECT_EQ((std::set<std::string>{".", "..", "a.txt", "d"}), names);

  // An empty folder holds only the dots.
  EXPECT_EQ((std::set<std::string>{".", ".."}), Walk(root_ + "d/"));
  // A missing folder, or one given without its trailing delimiter, fails.
  EXPECT_FALSE(it.Iterate(Pathname(root_ + "missing/")));
  EXPECT_FALSE(it.Iterate(Pathname(root_ + "d")));
}

// A dangling link used to end the walk: the entries after it vanished from
// listings.
TEST_F(FileTest, IteratorGoesOnPastDanglingLinks) {
  for (int i = 0; i < 20; ++i)
    WriteFile(root_ + "f" + std::to_string(i), "x");
  fs::create_symlink(root_ + "nowhere", root_ + "dangling");
  std::set<std::string> names = Walk(root_);
  EXPECT_EQ(23u, names.size());
  EXPECT_EQ(1u, names.count("dangling"));
  EXPECT_EQ(1u, names.count("f19"));
}

TEST_F(FileTest, CreateFolderMakesMissingParents) {
  EXPECT_TRUE(filesystem_.CreateFolder(Pathname(root_ + "a/b/c/")));
  EXPECT_TRUE(fs::is_directory(root_ + "a/b/c"));
  // Existing folder: fine.
  EXPECT_TRUE(filesystem_.CreateFolder(Pathname(root_ + "a/b/")));
  // No trailing delimiter: refused.
  EXPECT_FALSE(filesystem_.CreateFolder(Pathname(root_ + "a/x")));
  EXPECT_FALSE(fs::exists(root_ + "a/x"));
  // A file in the way.
  WriteFile(root_ + "file", "x");
  EXPECT_FALSE(filesystem_.CreateFolder(Pathname(root_ + "file/")));
  EXPECT_FALSE(filesystem_.CreateFolder(Pathname(root_ + "file/sub/")));
}

TEST_F(FileTest, DeleteFolderAndContentsRemovesTree) {
  fs::create_directories(root_ + "t/a/b");
  WriteFile(root_ + "t/a/b/f", "1");
  WriteFile(root_ + "t/g", "2");
  EXPECT_TRUE(filesystem_.DeleteFolderAndContents(Pathname(root_ + "t/")));
  EXPECT_FALSE(fs::exists(root_ + "t"));
  // Not a folder: nothing to delete, and the result says so.
  WriteFile(root_ + "plain", "x");
  rktest::ExpectedAssert not_a_folder("IsFolder(folder)");
  EXPECT_FALSE(filesystem_.DeleteFolderAndContents(Pathname(root_ + "plain/")));
  EXPECT_TRUE(fs::exists(root_ + "plain"));
}

// Deleting a folder that holds links must leave the links' targets alone:
// a link to a home folder used to have that folder emptied.
TEST_F(FileTest, DeleteNeverFollowsLinks) {
  fs::create_directories(root_ + "home/docs");
  WriteFile(root_ + "home/docs/keep", "precious");
  fs::create_directories(root_ + "tree/sub");
  fs::create_directory_symlink(root_ + "home", root_ + "tree/home_link");
  fs::create_symlink(root_ + "home/docs/keep", root_ + "tree/sub/file_link");
  fs::create_symlink(root_ + "gone", root_ + "tree/dangling");
  fs::create_directory_symlink("..", root_ + "tree/sub/up");

  EXPECT_TRUE(filesystem_.DeleteFolderAndContents(Pathname(root_ + "tree/")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "tree")));
  EXPECT_EQ("precious", ReadFile(root_ + "home/docs/keep"));

  // A folder named through a link loses only the link.
  fs::create_directory_symlink(root_ + "home", root_ + "alias");
  EXPECT_TRUE(filesystem_.DeleteFolderAndContents(Pathname(root_ + "alias/")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "alias")));
  EXPECT_EQ("precious", ReadFile(root_ + "home/docs/keep"));
}

// Copying a folder copies links as links: a link to an ancestor used to make
// the copy recurse without end.
TEST_F(FileTest, CopyFolderCopiesLinksAsLinks) {
  fs::create_directories(root_ + "src/sub");
  WriteFile(root_ + "src/sub/data", "payload");
  fs::create_directory_symlink("..", root_ + "src/sub/up");
  fs::create_symlink("data", root_ + "src/sub/data_link");
  fs::create_symlink(root_ + "missing", root_ + "src/dangling");

  EXPECT_TRUE(filesystem_.CopyFolder(Pathname(root_ + "src/"),
                                     Pathname(root_ + "dst/")));
  EXPECT_EQ("payload", ReadFile(root_ + "dst/sub/data"));
  EXPECT_TRUE(fs::is_symlink(root_ + "dst/sub/up"));
  EXPECT_EQ("..", fs::read_symlink(root_ + "dst/sub/up").string());
  EXPECT_TRUE(fs::is_symlink(root_ + "dst/sub/data_link"));
  EXPECT_EQ("payload", ReadFile(root_ + "dst/sub/data_link"));
  EXPECT_TRUE(fs::is_symlink(root_ + "dst/dangling"));
}

TEST_F(FileTest, CopyAndMoveFile) {
  std::string data(5000, 'q');
  data[4999] = 'z';
  WriteFile(root_ + "a", data);
  EXPECT_TRUE(filesystem_.CopyFile(Pathname(root_ + "a"), Pathname(root_ + "b")));
  EXPECT_EQ(data, ReadFile(root_ + "b"));
  // A file copied onto itself would be truncated by opening it for writing.
  EXPECT_FALSE(filesystem_.CopyFile(Pathname(root_ + "a"), Pathname(root_ + "a")));
  EXPECT_EQ(data, ReadFile(root_ + "a"));
  EXPECT_FALSE(filesystem_.CopyFile(Pathname(root_ + "none"),
                                    Pathname(root_ + "c")));
  EXPECT_FALSE(fs::exists(root_ + "c"));
  // Reading a folder as a file fails at the first read: a failure, not an
  // empty copy.
  fs::create_directory(root_ + "folder");
  EXPECT_FALSE(filesystem_.CopyFile(Pathname(root_ + "folder"),
                                    Pathname(root_ + "c")));
  EXPECT_FALSE(fs::exists(root_ + "c"));

  EXPECT_TRUE(filesystem_.MoveFile(Pathname(root_ + "b"), Pathname(root_ + "c")));
  EXPECT_FALSE(fs::exists(root_ + "b"));
  EXPECT_EQ(data, ReadFile(root_ + "c"));
  fs::create_directories(root_ + "f1/in");
  EXPECT_TRUE(filesystem_.MoveFolder(Pathname(root_ + "f1/"),
                                     Pathname(root_ + "f2/")));
  EXPECT_TRUE(fs::is_directory(root_ + "f2/in"));
}

TEST_F(FileTest, MoveAcrossFileSystems) {
  if (!MountTmpfs(root_ + "mnt", "1m"))
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << strerror(errno);
  std::string data(3000, 'm');
  WriteFile(root_ + "file", data);
  EXPECT_TRUE(filesystem_.MoveFile(Pathname(root_ + "file"),
                                   Pathname(root_ + "mnt/file")));
  EXPECT_FALSE(fs::exists(root_ + "file"));
  EXPECT_EQ(data, ReadFile(root_ + "mnt/file"));

  fs::create_directories(root_ + "dir/sub");
  WriteFile(root_ + "dir/sub/x", "x");
  EXPECT_TRUE(filesystem_.MoveFolder(Pathname(root_ + "dir/"),
                                     Pathname(root_ + "mnt/dir/")));
  EXPECT_FALSE(fs::exists(root_ + "dir"));
  EXPECT_EQ("x", ReadFile(root_ + "mnt/dir/sub/x"));
}

// A copy onto a full disk fails, leaves no partial file and keeps the
// source; a move across file systems used to delete the source anyway.
TEST_F(FileTest, CopyOntoFullDiskKeepsSource) {
  if (!MountTmpfs(root_ + "tiny", "64k"))
    GTEST_SKIP() << "mounting a tmpfs is refused here: " << strerror(errno);
  std::string data(512 * 1024, 'f');
  WriteFile(root_ + "big", data);

  EXPECT_FALSE(filesystem_.CopyFile(Pathname(root_ + "big"),
                                    Pathname(root_ + "tiny/big")));
  EXPECT_FALSE(fs::exists(root_ + "tiny/big"));
  EXPECT_EQ(data.size(), fs::file_size(root_ + "big"));

  EXPECT_FALSE(filesystem_.MoveFile(Pathname(root_ + "big"),
                                    Pathname(root_ + "tiny/big")));
  EXPECT_FALSE(fs::exists(root_ + "tiny/big"));
  EXPECT_EQ(data, ReadFile(root_ + "big"));

  // A folder moved onto the full disk stays where it was, and no partial
  // copy is left behind.
  fs::create_directories(root_ + "tree/sub");
  WriteFile(root_ + "tree/small", "s");
  fs::rename(root_ + "big", root_ + "tree/sub/big");
  EXPECT_FALSE(filesystem_.MoveFolder(Pathname(root_ + "tree/"),
                                      Pathname(root_ + "tiny/tree/")));
  EXPECT_FALSE(fs::exists(root_ + "tiny/tree"));
  EXPECT_EQ(data, ReadFile(root_ + "tree/sub/big"));
  EXPECT_EQ("s", ReadFile(root_ + "tree/small"));
}

TEST_F(FileTest, FileQueries) {
  WriteFile(root_ + "f", "12345");
  uint64_t size = 0;
  EXPECT_TRUE(filesystem_.GetFileSize(Pathname(root_ + "f"), &size));
  EXPECT_EQ(5u, size);
  EXPECT_FALSE(filesystem_.GetFileSize(Pathname(root_ + "none"), &size));

  struct stat st;
  ASSERT_EQ(0, stat((root_ + "f").c_str(), &st));
  int64_t t = 0;
  EXPECT_TRUE(filesystem_.GetFileTime(Pathname(root_ + "f"), FTT_MODIFIED, &t));
  EXPECT_EQ(st.st_mtime, t);
  EXPECT_TRUE(filesystem_.GetFileTime(Pathname(root_ + "f"), FTT_CREATED, &t));
  EXPECT_EQ(st.st_ctime, t);
  t = 77;
  EXPECT_FALSE(filesystem_.GetFileTime(Pathname(root_ + "f"),
                                       static_cast<FileTimeType>(3), &t));
  EXPECT_EQ(77, t);

  // Below a regular file: stat fails with ENOTDIR, so the path is neither
  // absent, nor a file, nor a folder.
  Pathname below(root_ + "f/x");
  EXPECT_FALSE(filesystem_.IsAbsent(below));
  EXPECT_FALSE(filesystem_.IsFile(below));
  EXPECT_FALSE(filesystem_.IsFolder(below));
  EXPECT_TRUE(filesystem_.IsAbsent(Pathname(root_ + "none")));
  EXPECT_TRUE(filesystem_.IsFile(Pathname(root_ + "f")));
  EXPECT_TRUE(filesystem_.IsFolder(Pathname(root_)));

  int64_t free_bytes = 0;
  EXPECT_TRUE(filesystem_.GetDiskFreeSpace(Pathname(root_ + "no/such/dir/f"),
                                           &free_bytes));
  EXPECT_GT(free_bytes, 0);

  EXPECT_TRUE(filesystem_.CreatePrivateFile(Pathname(root_ + "private")));
  ASSERT_EQ(0, stat((root_ + "private").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(filesystem_.CreatePrivateFile(Pathname(root_ + "private")));

  std::unique_ptr<FileStream> stream(
      filesystem_.OpenFile(Pathname(root_ + "f"), "rb"));
  ASSERT_TRUE(stream);
  EXPECT_EQ(SS_OPEN, stream->GetState());
  EXPECT_EQ(nullptr, filesystem_.OpenFile(Pathname(root_ + "none"), "rb"));
}

TEST_F(FileTest, TempFilenameCreatesFile) {
  std::string name = filesystem_.TempFilename(Pathname(root_), "gt");
  EXPECT_EQ(root_ + "/gt", name.substr(0, root_.size() + 3));
  EXPECT_EQ(root_.size() + 3 + 6, name.size());
  EXPECT_TRUE(fs::is_regular_file(name));
}

TEST_F(FileTest, CreateUniqueFileFindsFreeName) {
  WriteFile(root_ + "f.txt", "");
  WriteFile(root_ + "f-1.txt", "");
  Pathname path(root_ + "f.txt");
  EXPECT_TRUE(CreateUniqueFile(path, true));
  EXPECT_EQ(root_ + "f-2.txt", path.pathname());
  EXPECT_TRUE(fs::is_regular_file(root_ + "f-2.txt"));

  // No file name: a temporary name in the folder.
  Pathname temp(root_, "");
  EXPECT_TRUE(CreateUniqueFile(temp, false));
  EXPECT_EQ(0u, temp.filename().find("gt"));
  EXPECT_FALSE(fs::exists(temp.pathname()));

  // Every candidate taken: no name is reported.
  WriteFile(root_ + "g", "");
  for (int i = 1; i < 100; ++i)
    WriteFile(root_ + "g-" + std::to_string(i), "");
  Pathname full(root_ + "g");
  EXPECT_FALSE(CreateUniqueFile(full, true));
  EXPECT_FALSE(fs::exists(root_ + "g-100"));
}

TEST_F(FileTest, StandInFolders) {
  setenv("TMPDIR", root_.c_str(), 1);
  Pathname temp;
  EXPECT_TRUE(filesystem_.GetTemporaryFolder(temp, false, nullptr));
  EXPECT_EQ(root_, temp.pathname());
  EXPECT_TRUE(filesystem_.IsTemporaryPath(Pathname(root_ + "x")));
  unsetenv("TMPDIR");
  EXPECT_TRUE(filesystem_.GetTemporaryFolder(temp, false, nullptr));
  EXPECT_EQ("/tmp/", temp.pathname());
  EXPECT_FALSE(filesystem_.IsTemporaryPath(Pathname("/home/x")));

  setenv("XDG_DATA_HOME", (root_ + "data").c_str(), 1);
  filesystem_.SetOrganizationName("Org");
  filesystem_.SetApplicationName("App");
  Pathname data;
  EXPECT_FALSE(filesystem_.GetAppDataFolder(&data, false));
  EXPECT_TRUE(filesystem_.GetAppDataFolder(&data, true));
  EXPECT_EQ(root_ + "data/Org/App/", data.pathname());
  EXPECT_TRUE(fs::is_directory(root_ + "data/Org/App"));

  setenv("TMPDIR", root_.c_str(), 1);
  Pathname app_temp;
  ASSERT_TRUE(filesystem_.GetAppTempFolder(&app_temp));
  EXPECT_EQ(0u, app_temp.pathname().find(root_ + "App-"));
  EXPECT_TRUE(fs::is_directory(app_temp.pathname()));
  WriteFile(app_temp.pathname() + "junk", "x");
  Pathname again;
  ASSERT_TRUE(filesystem_.GetAppTempFolder(&again));
  EXPECT_EQ(app_temp.pathname(), again.pathname());
  EXPECT_TRUE(filesystem_.CleanAppTempFolder());
  EXPECT_EQ((std::set<std::string>{".", ".."}), Walk(app_temp.pathname()));

  Pathname exe;
  EXPECT_TRUE(filesystem_.GetAppPathname(&exe));
  EXPECT_EQ("base_fileutils_unittest", exe.filename());

  Pathname cwd = filesystem_.GetCurrentDirectory();
  EXPECT_EQ(fs::current_path().string() + "/", cwd.pathname());
}

TEST(Filesystem, DefaultInstanceForwards) {
  EXPECT_TRUE(Filesystem::IsFolder(Pathname("/tmp/")));
  EXPECT_EQ(Filesystem::default_filesystem(), Filesystem::default_filesystem());
  std::unique_ptr<DirectoryIterator> it(Filesystem::IterateDirectory());
  EXPECT_TRUE(it->Iterate(Pathname("/")));
}

}  // namespace
}  // namespace talk_base
