/*
 * Checks Pathname, which holds a path as folder, base name and extension. Each test builds one
 * from a string or from parts, changes it through setters, and compares the parts it reads back
 * with expected strings. The table tests run each case under SCOPED_TRACE, so a failure names its
 * input. The other tests chain calls on one object, so each expectation depends on the state the
 * calls before it left.
 */
#include "talk/base/pathutils.h"

#include <gtest/gtest.h>

namespace talk_base {
namespace {

// One split case: the input, the folder, base name and extension it should split into, and the
// pathname they join back into.
struct SplitCase {
  const char* input;
  const char* folder;
  const char* basename;
  const char* extension;
  const char* pathname;
};

// Splitting a full path into folder, base name and extension, and joining
// it back.
TEST(Pathname, SplitsAndJoins) {
  // "archive.tar.gz" splits at the last dot only, ".profile" keeps its leading dot in the base
  // name, and the empty input joins to "./".
  const SplitCase kCases[] = {
      // Empty and root.
      {"", "", "", "", "./"},
      {"/", "/", "", "", "/"},
      // Plain names.
      {"report.txt", "", "report", ".txt", "report.txt"},
      {"archive.tar.gz", "", "archive.tar", ".gz", "archive.tar.gz"},
      {".profile", "", ".profile", "", ".profile"},
      {"name.", "", "name", ".", "name."},
      {"..", "", ".", ".", ".."},
      // Folders.
      {"/a/b/c.d", "/a/b/", "c", ".d", "/a/b/c.d"},
      {"/a/b/", "/a/b/", "", "", "/a/b/"},
      {"a/b", "a/", "b", "", "a/b"},
      // The backslash splits too, whatever the folder delimiter.
      {"dir\\sub\\f.txt", "dir\\sub\\", "f", ".txt", "dir\\sub\\f.txt"},
      {"x/y\\z", "x/y\\", "z", "", "x/y\\z"},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(c.input);
    Pathname path(c.input);
    EXPECT_EQ(c.folder, path.folder());
    EXPECT_EQ(c.basename, path.basename());
    EXPECT_EQ(c.extension, path.extension());
    EXPECT_EQ(c.pathname, path.pathname());
    // empty() is expected to be true only for the empty input, although its pathname() is "./".
    EXPECT_EQ(std::string(c.input).empty(), path.empty());
  }
}

// The trailing-delimiter rule of SetFolder and AppendFolder.
TEST(Pathname, FolderGetsTrailingDelimiter) {
  Pathname path;
  // SetFolder adds the delimiter when it is missing; "a\\" already ends in one and stays as it is.
  path.SetFolder("a");
  EXPECT_EQ("a/", path.folder());
  path.SetFolder("a\\");
  EXPECT_EQ("a\\", path.folder());
  path.SetFolder("");
  EXPECT_EQ("", path.folder());
  path.SetFolder("/x");
  path.AppendFolder("y");
  EXPECT_EQ("/x/y/", path.folder());
  // The new delimiter goes only to folders appended from now on; Normalize then rewrites the older
  // ones, turning "/x/y/z\\" into "\\x\\y\\z\\".
  path.SetFolderDelimiter('\\');
  path.AppendFolder("z");
  EXPECT_EQ("/x/y/z\\", path.folder());
  path.Normalize();
  EXPECT_EQ("\\x\\y\\z\\", path.folder());
  path.clear();
  EXPECT_TRUE(path.empty());
  // clear keeps the backslash delimiter, so the empty path joins to ".\\".
  EXPECT_EQ(".\\", path.pathname());
}

// Extensions and base names refuse delimiters and extra dots, leaving the
// old value in place.
TEST(Pathname, RefusesBadParts) {
  Pathname path("/d/old.ext");
  EXPECT_TRUE(path.SetExtension("txt"));
  EXPECT_EQ(".txt", path.extension());
  EXPECT_TRUE(path.SetExtension(".gz"));
  EXPECT_EQ(".gz", path.extension());
  // "tar.gz" holds a second dot, so it is refused and ".gz" stays.
  EXPECT_FALSE(path.SetExtension("tar.gz"));
  EXPECT_EQ(".gz", path.extension());
  EXPECT_FALSE(path.SetExtension("a/b"));
  EXPECT_FALSE(path.SetBasename("a\\b"));
  EXPECT_EQ("old", path.basename());

  // The extension candidate holds a delimiter: nothing changes.
  EXPECT_FALSE(path.SetFilename("a.b/c"));
  EXPECT_EQ("old", path.basename());
  EXPECT_EQ(".gz", path.extension());
  // The extension is stored before the base name is refused.
  EXPECT_FALSE(path.SetFilename("a/b.c"));
  EXPECT_EQ("old", path.basename());
  EXPECT_EQ(".c", path.extension());
}

struct FolderCase {
  const char* folder;
  const char* folder_name;
  const char* parent;
};

TEST(Pathname, FolderComponents) {
  const FolderCase kCases[] = {
      {"/a/b/", "b/", "/a/"},
      {"/a/", "a/", "/"},
      {"b/", "b/", ""},
      {"a/", "a/", ""},
      {"/", "/", ""},
      {"", "", ""},
      {"c:\\x\\y\\", "y\\", "c:\\x\\"},
  };
  for (const FolderCase& c : kCases) {
    SCOPED_TRACE(c.folder);
    // With an empty file name, the whole first argument is the folder.
    Pathname path(c.folder, "");
    EXPECT_EQ(c.folder_name, path.folder_name());
    EXPECT_EQ(c.parent, path.parent_folder());
  }
}

TEST(Pathname, AppendPathnameDropsOldName) {
  Pathname path("/a/f");
  // The folder "x/" is appended to "/a/", and "y.z" replaces the old file name "f".
  path.AppendPathname("x/y.z");
  EXPECT_EQ("/a/x/", path.folder());
  EXPECT_EQ("y", path.basename());
  EXPECT_EQ(".z", path.extension());
}

TEST(Pathname, UrlEscapesUnsafeCharacters) {
  EXPECT_EQ("file:///a/b%20c/d.txt", Pathname("a\\b c/d.txt").url());
  EXPECT_EQ("file:////tmp/x", Pathname("/tmp/x").url());
}

TEST(Pathname, CopyKeepsDelimiter) {
  Pathname a("/x/y.z");
  a.SetFolderDelimiter('\\');
  Pathname b;
  // Assignment copies the delimiter, but pathname() still shows "/", because the folder was never
  // normalized.
  b = a;
  EXPECT_EQ('\\', b.folder_delimiter());
  EXPECT_EQ("/x/y.z", b.pathname());
}

}  // namespace
}  // namespace talk_base
