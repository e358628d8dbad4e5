#pragma once
// Putting a file that was written whole under a temporary name in place of
// its final name for good: after a crash of the machine or a power loss the
// final name holds either what it held before (or nothing) or every byte of
// the new file, never an empty or short one. The file's bytes reach the
// disk before the rename, the folder's new entry after it.
//
// Plain C library and system calls only: the client library (the peer
// transfer's receiver, the web server's upload) and the application (its
// downloads) both put their files in place through it.

#include <functional>
#include <string>

namespace talk_base {

enum PlaceMode {
  kPlaceReplacing,  // an existing file of the final name is replaced
  kPlaceNoReplace,  // an existing name is kept: the place fails (EEXIST)
};

// The last say over a place, for an owner that may give it up while the
// flush runs: PlaceFile calls it between the flush and the rename, with the
// rename to run. It runs the rename and answers its result, or answers
// false with errno ECANCELED without running it. Holding its own lock
// across the rename lets the owner know for sure whether the file took the
// name. Called on PlaceFile's thread.
using PlaceGate = std::function<bool(const std::function<bool()>& rename)>;

// Puts the file at temp_path, open for writing as fd, in place of
// final_path: fsync of fd, the rename (through gate, when given), then
// fsync of final_path's folder.
// The caller has written out its own buffers (fflush) first; fd stays open
// and the caller closes it afterwards (its bytes are on the disk then).
// temp_path and final_path lie in one folder (a sibling file). True once
// the file has the final name; a folder whose entries cannot be flushed
// (a file system that does not sync folders) does not undo that. False,
// errno in *error (when given) and in errno, when the flush or the rename
// failed or the gate refused: the file then stays at temp_path and
// final_path is untouched.
// Any thread; blocks until the disk has the bytes.
bool PlaceFile(int fd, const std::string& temp_path,
               const std::string& final_path, PlaceMode mode, int* error,
               const PlaceGate& gate = nullptr);

// The three steps of PlaceFile as the system runs them. A test puts a
// subclass in their place to see their order (SetPlaceFileStepsForTesting).
class PlaceFileSteps {
 public:
  virtual ~PlaceFileSteps() {}
  // fsync(fd): 0, or -1 with errno.
  virtual int SyncFile(int fd);
  // from to to in the given mode: 0, or -1 with errno. Without replacing,
  // a file system that has no such rename gets a link and an unlink.
  virtual int Rename(const std::string& from, const std::string& to,
                     PlaceMode mode);
  // fsync of the folder: 0, or -1 with errno.
  virtual int SyncFolder(const std::string& folder);
};

// Tests only: PlaceFile runs steps (not owned; null: the system's again)
// from now on. Returns the steps that were in use. Set it while no file is
// being placed.
PlaceFileSteps* SetPlaceFileStepsForTesting(PlaceFileSteps* steps);

}  // namespace talk_base
