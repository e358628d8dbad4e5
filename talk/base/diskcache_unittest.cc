/*
 * Tests DiskCache through a subclass that runs the four folder operations on the real file system
 * and takes its clock from a field the test sets by hand. Each test builds its own cache over a
 * fresh temporary folder. Store locks, writes stream 0, deletes the writer and unlocks, so every
 * resource it stores ends up unlocked and counted. The tests cover initialization, the lock and
 * reader rules, eviction order by stamp, the case where nothing can be evicted, purging, and ids
 * that go to file names and come back when a second cache reloads the folder.
 */
#include "talk/base/diskcache.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/fileutils.h"
#include "talk/base/pathutils.h"
#include "testsupport/tempfolder.h"

namespace talk_base {
namespace {

namespace fs = std::filesystem;

// A cache over one folder of the real file system, with a clock the test
// moves by hand.
class TestDiskCache : public DiskCache {
 public:
  // CurrentTime returns this value, so each entry gets the stamp the test last set. Eviction order
  // follows these stamps, not the order in which resources were stored.
  int64_t now = 1000;

  using DiskCache::FilenameToId;
  using DiskCache::IdToFilename;
  using DiskCache::total_accessors;
  using DiskCache::total_size;

 protected:
  int64_t CurrentTime() const override { return now; }

  // Walks the folder once. It skips subfolders and any name that FilenameToId rejects, and passes
  // each cache file's size and modify time to AddLoadedEntry. A folder that cannot be iterated
  // counts as empty, not as a failure.
  bool LoadEntries() override {
    std::unique_ptr<DirectoryIterator> it(Filesystem::IterateDirectory());
    if (!it->Iterate(Pathname(folder())))
      return true;
    do {
      std::string id;
      size_t index;
      if (it->IsDirectory() || !FilenameToId(it->Name(), &id, &index))
        continue;
      AddLoadedEntry(id, index, static_cast<size_t>(it->FileSize()),
                     it->FileModifyTime());
    } while (it->Next());
    return true;
  }

  // Deletes only names that decode as cache files and leaves other files alone. It keeps going
  // after a failed delete, so one bad file does not stop the rest, and returns false if any delete
  // failed.
  bool RemoveAllFiles() override {
    std::unique_ptr<DirectoryIterator> it(Filesystem::IterateDirectory());
    if (!it->Iterate(Pathname(folder())))
      return true;
    bool success = true;
    do {
      std::string id;
      size_t index;
      if (!it->IsDirectory() && FilenameToId(it->Name(), &id, &index) &&
          !Filesystem::DeleteFile(Pathname(folder(), it->Name()))) {
        success = false;
      }
    } while (it->Next());
    return success;
  }

  // The name is used as a path as it stands, whereas RemoveAllFiles joins the folder to the bare
  // name it gets from the iterator.
  bool CacheFileExists(const std::string& filename) const override {
    return Filesystem::IsFile(Pathname(filename));
  }

  bool RemoveCacheFile(const std::string& filename) const override {
    return Filesystem::DeleteFile(Pathname(filename));
  }
};

class DiskCacheTest : public testing::Test {
 protected:
  // Stops early if the temporary folder could not be made, because every path below is built from
  // it.
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // Locks, writes the given bytes as stream 0, unlocks.
  void Store(TestDiskCache* cache, const std::string& id,
             const std::string& data) {
    ASSERT_TRUE(cache->LockResource(id));
    std::unique_ptr<StreamInterface> out(cache->WriteResource(id, 0));
    ASSERT_TRUE(out);
    EXPECT_EQ(SR_SUCCESS, out->WriteAll(data.data(), data.size(), nullptr,
                                        nullptr));
    // The writer is deleted before unlocking. Unlocking with the writer still open would only
    // defer the release.
    out.reset();
    ASSERT_TRUE(cache->UnlockResource(id));
  }

  // Reads in 64-byte pieces until Read stops returning SR_SUCCESS, so end of stream, a block and
  // an error all end the text in the same way.
  static std::string ReadAll(StreamInterface* in) {
    std::string text;
    char buf[64];
    size_t read;
    while (in->Read(buf, sizeof(buf), &read, nullptr) == SR_SUCCESS)
      text.append(buf, read);
    return text;
  }

  rktest::TempFolder temp_{"rk_diskcache"};
  const std::string base_ = temp_.path();
  // A subfolder that does not exist yet, so Initialize has to create it. It ends in '/' as
  // Initialize requires.
  const std::string folder_ = base_ + "cache/";
};

TEST_F(DiskCacheTest, InitializeOnceWithFolder) {
  TestDiskCache cache;
  // No trailing '/', so Initialize refuses it.
  EXPECT_FALSE(cache.Initialize(base_ + "nofolder", 100));
  EXPECT_TRUE(cache.Initialize(folder_, 100));
  EXPECT_TRUE(fs::is_directory(folder_));
  // A second call on the same cache is refused, even with the same arguments.
  EXPECT_FALSE(cache.Initialize(folder_, 100));
}

TEST_F(DiskCacheTest, WritersAndReaders) {
  TestDiskCache cache;
  ASSERT_TRUE(cache.Initialize(folder_, 1000));
  EXPECT_FALSE(cache.HasResource("r"));
  EXPECT_EQ(nullptr, cache.WriteResource("r", 0));  // not locked

  ASSERT_TRUE(cache.LockResource("r"));
  EXPECT_FALSE(cache.LockResource("r"));
  std::unique_ptr<StreamInterface> out(cache.WriteResource("r", 3));
  ASSERT_TRUE(out);
  EXPECT_EQ(SR_SUCCESS, out->WriteAll("hello", 5, nullptr, nullptr));
  EXPECT_TRUE(cache.HasResource("r"));

  // Unlocking with the writer open finishes when the writer goes; readers
  // wait till then.
  EXPECT_TRUE(cache.UnlockResource("r"));
  // The entry stays unlocking while its writer lives, so readers are refused until then.
  EXPECT_EQ(nullptr, cache.ReadResource("r", 3));
  out.reset();
  // Deleting the writer counted its 5 bytes and closed the last open accessor.
  EXPECT_EQ(5u, cache.total_size());
  EXPECT_EQ(0u, cache.total_accessors());

  std::unique_ptr<StreamInterface> in(cache.ReadResource("r", 3));
  ASSERT_TRUE(in);
  EXPECT_EQ("hello", ReadAll(in.get()));
  // Only stream 3 was written: 0 to 2 have no file; 4 is beyond the count.
  EXPECT_EQ(nullptr, cache.ReadResource("r", 0));
  EXPECT_FALSE(cache.HasResourceStream("r", 0));
  EXPECT_TRUE(cache.HasResourceStream("r", 3));
  EXPECT_FALSE(cache.HasResourceStream("r", 4));
  // Readers keep the writer and the deleter out.
  EXPECT_FALSE(cache.LockResource("r"));
  EXPECT_FALSE(cache.DeleteResource("r"));
  in.reset();

  // Rewriting replaces the counted size.
  ASSERT_TRUE(cache.LockResource("r"));
  out.reset(cache.WriteResource("r", 3));
  // WriteResource truncates the file and drops the old 5 bytes from the total before anything is
  // written.
  EXPECT_EQ(0u, cache.total_size());
  EXPECT_EQ(SR_SUCCESS, out->WriteAll("hi", 2, nullptr, nullptr));
  out.reset();
  EXPECT_EQ(2u, cache.total_size());
  EXPECT_TRUE(cache.UnlockResource("r"));
  // The entry is already unlocked, so a second unlock fails.
  EXPECT_FALSE(cache.UnlockResource("r"));

  EXPECT_TRUE(cache.DeleteResource("r"));
  EXPECT_FALSE(cache.HasResource("r"));
  EXPECT_EQ(0u, cache.total_size());
  EXPECT_FALSE(fs::exists(cache.IdToFilename("r", 3)));
  // Deleting an unknown id succeeds, because the entry is gone either way.
  EXPECT_TRUE(cache.DeleteResource("never"));
}

// At the limit the least recently modified unlocked resource goes first;
// resources in use are never evicted.
TEST_F(DiskCacheTest, EvictsOldestUnlocked) {
  TestDiskCache cache;
  ASSERT_TRUE(cache.Initialize(folder_, 10));
  cache.now = 100;
  Store(&cache, "b", "1234");
  cache.now = 50;
  Store(&cache, "a", "1234");  // older, though stored later
  cache.now = 200;
  // The open reader shields "a" from eviction, although its stamp of 50 is the oldest.
  std::unique_ptr<StreamInterface> reader(cache.ReadResource("a", 0));
  ASSERT_TRUE(reader);

  Store(&cache, "c", "1234");  // 12 bytes: one must go
  EXPECT_TRUE(cache.HasResource("a"));   // oldest, but being read
  EXPECT_FALSE(cache.HasResource("b"));
  EXPECT_TRUE(cache.HasResource("c"));
  // "a" and "c" hold 4 bytes each, and 8 fits the limit of 10.
  EXPECT_EQ(8u, cache.total_size());
  reader.reset();

  cache.now = 300;
  // Storing "d" brings the total to 12 again. "a" is now unread, and at stamp 50 it goes before
  // "c" at 200, which leaves 8 bytes.
  Store(&cache, "d", "1234");
  EXPECT_FALSE(cache.HasResource("a"));
  EXPECT_TRUE(cache.HasResource("c"));
  EXPECT_TRUE(cache.HasResource("d"));
}

TEST_F(DiskCacheTest, OverfullWhenNothingCanGo) {
  TestDiskCache cache;
  // A zero limit puts any stored byte over it.
  ASSERT_TRUE(cache.Initialize(folder_, 0));
  ASSERT_TRUE(cache.LockResource("a"));
  std::unique_ptr<StreamInterface> out(cache.WriteResource("a", 0));
  out->WriteAll("xy", 2, nullptr, nullptr);
  out.reset();
  // "a" is locked and over the limit: nothing else may be locked.
  EXPECT_FALSE(cache.LockResource("b"));
  // Unlocking lets the limit evict "a" itself.
  EXPECT_TRUE(cache.UnlockResource("a"));
  EXPECT_FALSE(cache.HasResource("a"));
  // After "a" is evicted the total is 0, which meets the zero limit, so a new lock is allowed.
  EXPECT_TRUE(cache.LockResource("b"));
}

TEST_F(DiskCacheTest, PurgeRefusedWhileOpen) {
  TestDiskCache cache;
  // Refused before Initialize.
  EXPECT_FALSE(cache.Purge());  // no folder yet
  ASSERT_TRUE(cache.Initialize(folder_, 100));
  Store(&cache, "a", "data");
  std::unique_ptr<StreamInterface> in(cache.ReadResource("a", 0));
  // One open reader is enough to refuse the whole purge, and nothing is deleted.
  EXPECT_FALSE(cache.Purge());
  EXPECT_TRUE(cache.HasResource("a"));
  in.reset();
  EXPECT_TRUE(cache.Purge());
  EXPECT_FALSE(cache.HasResource("a"));
  EXPECT_EQ(0u, cache.total_size());
  EXPECT_FALSE(fs::exists(cache.IdToFilename("a", 0)));
}

// Any id, delimiters and escape characters included, becomes one file in
// the folder and comes back unchanged; a new cache finds the files again.
TEST_F(DiskCacheTest, IdsSurviveFileNames) {
  const std::string kIds[] = {"http://host/a?b=c", "50%2f", "a\\b", "x.y.z",
                              "plain"};
  {
    TestDiskCache cache;
    ASSERT_TRUE(cache.Initialize(folder_, 1000));
    for (const std::string& id : kIds) {
      SCOPED_TRACE(id);
      std::string name = cache.IdToFilename(id, 7);
      // Each name lands directly in the cache folder, whatever separators the id holds.
      EXPECT_EQ(folder_, Pathname(name).folder());
      std::string back;
      size_t index = 0;
      EXPECT_TRUE(cache.FilenameToId(Pathname(name).filename(), &back, &index));
      EXPECT_EQ(id, back);
      EXPECT_EQ(7u, index);
      // Each id is stored as its own content, so after the reload each stream's text can be
      // compared with its id and the total with the sum of the id lengths.
      Store(&cache, id, id);
    }
  }
  // A new cache learns of existing files only through LoadEntries, so finding every id here shows
  // that the file names decode back to the ids.
  TestDiskCache reloaded;
  ASSERT_TRUE(reloaded.Initialize(folder_, 1000));
  size_t total = 0;
  for (const std::string& id : kIds) {
    SCOPED_TRACE(id);
    std::unique_ptr<StreamInterface> in(reloaded.ReadResource(id, 0));
    ASSERT_TRUE(in);
    EXPECT_EQ(id, ReadAll(in.get()));
    total += id.size();
  }
  EXPECT_EQ(total, reloaded.total_size());

  std::string id;
  size_t index;
  // Names outside the cache's encoding are rejected, which is how LoadEntries and RemoveAllFiles
  // pass over files that are not the cache's.
  EXPECT_FALSE(reloaded.FilenameToId("name.txt", &id, &index));
  EXPECT_FALSE(reloaded.FilenameToId("name", &id, &index));
}

}  // namespace
}  // namespace talk_base
