#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "talk/base/stream.h"

namespace talk_base {

// Named resources kept as files in one folder under a total size limit.
// A resource (a text id) is a set of numbered streams, one file each. A
// writer takes the resource's lock; readers and writers get adapters that
// report back when they are deleted. Past the limit, the least recently
// modified unlocked resources without open adapters are deleted.
//
// Abstract: a derived class supplies the four operations that look at the
// folder. A cache and its adapters belong to one thread; nothing locks.
// Every adapter must be deleted before its cache.
class DiskCache {
 public:
  DiskCache();
  virtual ~DiskCache();

  // Once only. The folder text must end with '/'; it is created when
  // missing. Loads the existing files, then enforces the limit.
  bool Initialize(const std::string& folder, size_t size);
  // Deletes every file and forgets every entry; refused while adapters
  // are open.
  bool Purge();

  // Takes the write lock, creating the entry. Refused while the entry is
  // locked or read, and when the limit cannot be met.
  bool LockResource(const std::string& id);
  // A new adapter over a truncated file, or null; needs the lock. The
  // caller owns the adapter.
  StreamInterface* WriteResource(const std::string& id, size_t index);
  // Releases the lock; with writers still open it is released when the
  // last of them is deleted.
  bool UnlockResource(const std::string& id);

  // A new adapter over the file, or null; only for unlocked entries. The
  // caller owns the adapter.
  StreamInterface* ReadResource(const std::string& id, size_t index) const;

  bool HasResource(const std::string& id) const;
  bool HasResourceStream(const std::string& id, size_t index) const;
  // True when the entry is gone; refused while locked or open.
  bool DeleteResource(const std::string& id);

 protected:
  // Fills the entries from the files already in the folder.
  virtual bool LoadEntries() = 0;
  virtual bool RemoveAllFiles() = 0;
  virtual bool CacheFileExists(const std::string& filename) const = 0;
  virtual bool RemoveCacheFile(const std::string& filename) const = 0;

  enum EntryLockState { kEntryUnlocked, kEntryLocked, kEntryUnlocking };
  struct Entry {
    EntryLockState lock_state;
    size_t accessors;
    size_t size;
    size_t streams;
    int64_t last_modified;
  };
  typedef std::map<std::string, Entry> EntryMap;

  const std::string& folder() const { return folder_; }
  size_t size_limit() const { return max_cache_; }
  size_t total_size() const { return total_size_; }
  size_t total_accessors() const { return total_accessors_; }

  // Seconds since the epoch; stamps entries. Tests may replace the clock.
  virtual int64_t CurrentTime() const;

  // Evicts until the total is within the limit.
  bool CheckLimit();

  std::string IdToFilename(const std::string& id, size_t index) const;
  bool FilenameToId(const std::string& filename, std::string* id,
                    size_t* index) const;

  const Entry* GetEntry(const std::string& id) const {
    return const_cast<DiskCache*>(this)->GetOrCreateEntry(id, false);
  }
  Entry* GetOrCreateEntry(const std::string& id, bool create);

  // Called by an adapter's destructor after it closed its file.
  void ReleaseResource(const std::string& id, size_t index) const;

  // For LoadEntries: counts one existing file of (id, index) into its entry
  // and the total.
  void AddLoadedEntry(const std::string& id, size_t index, size_t size,
                      int64_t last_modified);

 private:
  friend class DiskCacheAdapter;

  std::string folder_;
  size_t max_cache_;
  // Changed by const readers as they open and release adapters.
  mutable size_t total_size_;
  mutable EntryMap map_;
  mutable size_t total_accessors_;
};

// The stream handed out by DiskCache: passes everything through to its file
// and reports to the cache when deleted. Owns the file stream.
class DiskCacheAdapter : public StreamAdapterInterface {
 public:
  DiskCacheAdapter(const DiskCache* cache, const std::string& id,
                   size_t index, StreamInterface* stream);
  ~DiskCacheAdapter() override;

 private:
  const DiskCache* cache_;
  std::string id_;
  size_t index_;
};

}  // namespace talk_base
