/*
 * Keeps a size-limited cache of resources on disk, each stored as files named by the escaped id
 * with the stream index as extension. An in-memory map tracks each id's lock state, open stream
 * count, total size, stream count and last change. Writers call LockResource, then WriteResource,
 * then UnlockResource. Readers can open streams only on unlocked entries. Every stream is a
 * DiskCacheAdapter whose destructor calls ReleaseResource, which adds a written file's final size
 * and finishes an unlock that waited on open writers. CheckLimit evicts the least recently changed
 * idle entries until the total fits max_cache_.
 */
#include "talk/base/diskcache.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "talk/base/filestream.h"
#include "talk/base/fileutils.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/pathutils.h"
#include "talk/base/stringencode.h"
#include "talk/base/stringutils.h"

namespace talk_base {

namespace {

// Ids are escaped so that any id becomes one base name: the delimiters are
// the characters a base name cannot hold, and the escape character escapes
// itself, so names decode back to exactly the id they came from.
const char kIdUnsafeCharacters[] = "/\\";
const char kIdEscape = '%';

}  // namespace

DiskCacheAdapter::DiskCacheAdapter(const DiskCache* cache,
                                   const std::string& id, size_t index,
                                   StreamInterface* stream)
    : StreamAdapterInterface(stream, true),
      cache_(cache),
      id_(id),
      index_(index) {}

DiskCacheAdapter::~DiskCacheAdapter() {
  // The file is closed first so that the cache sees its final size.
  Close();
  // For a writer, the release records the file's size and may complete a pending unlock.
  cache_->ReleaseResource(id_, index_);
}

DiskCache::DiskCache() : max_cache_(0), total_size_(0), total_accessors_(0) {}

DiskCache::~DiskCache() {
  ASSERT(0 == total_accessors_);
}

int64_t DiskCache::CurrentTime() const {
  // Times are whole seconds, so entries changed in the same second tie when eviction compares
  // them.
  return static_cast<int64_t>(time(nullptr));
}

bool DiskCache::Initialize(const std::string& folder, size_t size) {
  // A second Initialize fails, because folder_ is already set.
  if (!folder_.empty() || !Filesystem::CreateFolder(Pathname(folder)))
    return false;
  folder_ = folder;
  max_cache_ = size;
  ASSERT(0 == total_size_);
  if (!LoadEntries())
    return false;
  // Files found on disk may exceed the new limit, so they are trimmed at once.
  return CheckLimit();
}

bool DiskCache::Purge() {
  if (folder_.empty())
    return false;
  // Open streams hold files, so the cache is purged only when no stream is open.
  if (total_accessors_ > 0) {
    LOG_F(LS_WARNING) << "Cache files open";
    return false;
  }
  if (!RemoveAllFiles())
    return false;
  map_.clear();
  total_size_ = 0;
  return true;
}

bool DiskCache::LockResource(const std::string& id) {
  Entry* entry = GetOrCreateEntry(id, true);
  if (kEntryLocked == entry->lock_state)
    return false;
  // Once its writers are gone, an entry that is being unlocked can be locked again. An unlocked
  // entry with readers cannot be locked.
  if (kEntryUnlocked == entry->lock_state && entry->accessors > 0)
    return false;
  // Eviction runs only when the cache is over its limit. If it fails, the new empty entry stays in
  // the map unlocked.
  if (total_size_ > max_cache_ && !CheckLimit()) {
    LOG_F(LS_WARNING) << "Cache overfull";
    return false;
  }
  // Eviction may have taken the new, empty entry itself: look it up again.
  entry = GetOrCreateEntry(id, true);
  entry->lock_state = kEntryLocked;
  return true;
}

StreamInterface* DiskCache::WriteResource(const std::string& id,
                                          size_t index) {
  Entry* entry = GetOrCreateEntry(id, false);
  if (!entry || kEntryLocked != entry->lock_state)
    return nullptr;

  size_t previous_size = 0;
  std::string filename(IdToFilename(id, index));
  // The file is opened with "wb", which empties it, so the old file's size leaves the totals here
  // and the new size comes back in ReleaseResource.
  FileStream::GetSize(filename, &previous_size);
  ASSERT(previous_size <= entry->size);
  // Sizes are unsigned, so clamping keeps entry->size and total_size_ from wrapping below zero.
  if (previous_size > entry->size)
    previous_size = entry->size;

  FileStream* file = new FileStream;
  if (!file->Open(filename, "wb", nullptr)) {
    LOG_F(LS_ERROR) << "Couldn't create cache file";
    delete file;
    return nullptr;
  }

  // Writing index 3 into an entry with 1 stream raises its count to 4, even when indexes 1 and 2
  // have no files.
  entry->streams = std::max(entry->streams, index + 1);
  entry->size -= previous_size;
  total_size_ -= previous_size;
  entry->accessors += 1;
  total_accessors_ += 1;
  return new DiskCacheAdapter(this, id, index, file);
}

bool DiskCache::UnlockResource(const std::string& id) {
  Entry* entry = GetOrCreateEntry(id, false);
  if (!entry || kEntryLocked != entry->lock_state)
    return false;
  // With writers still open, the unlock is finished by the release of the last writer.
  if (entry->accessors > 0) {
    entry->lock_state = kEntryUnlocking;
  } else {
    entry->lock_state = kEntryUnlocked;
    entry->last_modified = CurrentTime();
    CheckLimit();
  }
  return true;
}

StreamInterface* DiskCache::ReadResource(const std::string& id,
                                         size_t index) const {
  Entry* entry = const_cast<DiskCache*>(this)->GetOrCreateEntry(id, false);
  // Readers see only unlocked entries, so while an entry is locked or unlocking its open streams
  // are all writers.
  if (!entry || kEntryUnlocked != entry->lock_state || index >= entry->streams)
    return nullptr;

  FileStream* file = new FileStream;
  if (!file->Open(IdToFilename(id, index), "rb", nullptr)) {
    delete file;
    return nullptr;
  }
  entry->accessors += 1;
  total_accessors_ += 1;
  return new DiskCacheAdapter(this, id, index, file);
}

bool DiskCache::HasResource(const std::string& id) const {
  const Entry* entry = GetEntry(id);
  return entry && entry->streams > 0;
}

bool DiskCache::HasResourceStream(const std::string& id, size_t index) const {
  const Entry* entry = GetEntry(id);
  // Besides the index check, the file must still exist on disk.
  return entry && index < entry->streams &&
         CacheFileExists(IdToFilename(id, index));
}

bool DiskCache::DeleteResource(const std::string& id) {
  Entry* entry = GetOrCreateEntry(id, false);
  // An unknown id counts as already deleted.
  if (!entry)
    return true;
  if (kEntryUnlocked != entry->lock_state || entry->accessors > 0)
    return false;

  bool success = true;
  for (size_t index = 0; index < entry->streams; ++index) {
    std::string filename = IdToFilename(id, index);
    if (!CacheFileExists(filename))
      continue;
    if (!RemoveCacheFile(filename)) {
      LOG_F(LS_ERROR) << "Couldn't remove cache file: " << filename;
      success = false;
    }
  }
  // The entry is erased and its size subtracted even when some file removal failed, and the result
  // reports that failure.
  total_size_ -= entry->size;
  map_.erase(id);
  return success;
}

bool DiskCache::CheckLimit() {
#if !defined(NDEBUG)
  // In debug builds the per-entry sizes must add up to the running total.
  size_t cache_size = 0;
  for (const auto& it : map_)
    cache_size += it.second.size;
  ASSERT(cache_size == total_size_);
#endif

  while (total_size_ > max_cache_) {
    EntryMap::iterator oldest = map_.end();
    // Each eviction scans the whole map and picks the idle entry with the oldest last change.
    // Locked, unlocking and open entries are skipped.
    for (EntryMap::iterator it = map_.begin(); it != map_.end(); ++it) {
      if (kEntryUnlocked != it->second.lock_state || it->second.accessors > 0)
        continue;
      if (oldest == map_.end() ||
          it->second.last_modified < oldest->second.last_modified) {
        oldest = it;
      }
    }
    if (oldest == map_.end()) {
      LOG_F(LS_WARNING) << "All resources are locked!";
      return false;
    }
    // Copy the id: deleting the resource erases the entry that holds it.
    std::string id = oldest->first;
    if (!DeleteResource(id)) {
      LOG_F(LS_ERROR) << "Couldn't delete from cache!";
      return false;
    }
  }
  return true;
}

std::string DiskCache::IdToFilename(const std::string& id,
                                    size_t index) const {
  // The buffer allows up to three output characters per id character, plus a terminator.
  std::vector<char> buffer(id.size() * 3 + 1);
  encode(buffer.data(), buffer.size(), id.data(), id.size(),
         kIdUnsafeCharacters, kIdEscape);
  char extension[32];
  // The index becomes the extension: index 2 gives ".2".
  sprintfn(extension, sizeof(extension), ".%u", static_cast<unsigned>(index));
  Pathname pathname;
  pathname.SetFolder(folder_);
  pathname.SetBasename(buffer.data());
  pathname.SetExtension(extension);
  return pathname.pathname();
}

bool DiskCache::FilenameToId(const std::string& filename, std::string* id,
                             size_t* index) const {
  Pathname pathname(filename);
  unsigned tempdex = 0;
  char trailing = 0;
  // sscanf returns 1 only when the extension is "." followed by digits and nothing after. For
  // example, ".3" gives 1, ".3x" gives 2 and ".x" gives 0, and any other name is rejected.
  if (sscanf(pathname.extension().c_str(), ".%u%c", &tempdex, &trailing) != 1)
    return false;
  std::string encoded = pathname.basename();
  std::vector<char> buffer(encoded.size() + 1);
  decode(buffer.data(), buffer.size(), encoded.data(), encoded.size(),
         kIdEscape);
  id->assign(buffer.data());
  *index = tempdex;
  return true;
}

DiskCache::Entry* DiskCache::GetOrCreateEntry(const std::string& id,
                                              bool create) {
  EntryMap::iterator it = map_.find(id);
  if (it != map_.end())
    return &it->second;
  if (!create)
    return nullptr;
  Entry e;
  e.lock_state = kEntryUnlocked;
  e.accessors = 0;
  e.size = 0;
  e.streams = 0;
  // A new entry counts as changed now, so eviction prefers older entries.
  e.last_modified = CurrentTime();
  it = map_.insert(EntryMap::value_type(id, e)).first;
  return &it->second;
}

void DiskCache::AddLoadedEntry(const std::string& id, size_t index,
                               size_t size, int64_t last_modified) {
  // The lookup has to happen before GetOrCreateEntry, which would make every id look known.
  bool known = GetEntry(id) != nullptr;
  Entry* entry = GetOrCreateEntry(id, true);
  // Each file adds its size to the entry and raises the stream count to cover its index.
  entry->streams = std::max(entry->streams, index + 1);
  entry->size += size;
  total_size_ += size;
  // A resource is as recent as its newest file.
  entry->last_modified =
      known ? std::max(entry->last_modified, last_modified) : last_modified;
}

void DiskCache::ReleaseResource(const std::string& id, size_t index) const {
  const Entry* entry = GetEntry(id);
  if (!entry) {
    LOG_F(LS_WARNING) << "Missing cache entry";
    ASSERT(false);
    return;
  }
  // The map entry is changed through const_cast, because streams release from a const cache
  // pointer.
  Entry* e = const_cast<Entry*>(entry);
  e->accessors -= 1;
  total_accessors_ -= 1;

  // In any state other than unlocked, the stream being released is a writer, since readers open
  // only on unlocked entries.
  if (kEntryUnlocked != e->lock_state) {
    // A writer: its file now has its final size.
    size_t new_size = 0;
    FileStream::GetSize(IdToFilename(id, index), &new_size);
    e->size += new_size;
    total_size_ += new_size;

    // The last writer to close after UnlockResource completes the unlock, stamps the time and
    // enforces the limit.
    if (kEntryUnlocking == e->lock_state && e->accessors == 0) {
      e->last_modified = CurrentTime();
      e->lock_state = kEntryUnlocked;
      const_cast<DiskCache*>(this)->CheckLimit();
    }
  }
}

}  // namespace talk_base
