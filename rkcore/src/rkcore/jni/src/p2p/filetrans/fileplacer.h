#pragma once

// Puts a received file in place of its chosen name on a short-lived thread
// of its own: the flush to the disk that comes first (FileStream's
// CloseIntoPlace) may take seconds for a large file on slow storage, and
// the thread that received the file carries every tunnel, P2P ping and the
// XMPP stream, which must not wait for it.
//
// Made and started on the receiving thread (the owner), which hears the
// result there through SignalWorkDone and then reads placed() and error().
// The owner never deletes it: Release once the result is read, or GiveUp
// and then Destroy (false) to leave it while it runs; the thread then
// finishes on its own (nothing is reported) and the object goes once it is
// joined. Owner thread only, except DoWork.

#include <memory>
#include <mutex>
#include <string>

#include "talk/base/signalthread.h"

namespace talk_base {
class FileStream;
}

class FilePlacer : public talk_base::SignalThread {
 public:
  // Takes over `file`, open for writing under temp_path (a sibling of
  // final_path) with every byte written to it.
  FilePlacer(std::unique_ptr<talk_base::FileStream> file,
             const std::string& temp_path, const std::string& final_path);

  // The placement is no longer wanted, unless it is too late: true when
  // the file already has its final name (it keeps it), false when it never
  // will (the thread removes it; SignalWorkDone, if still heard, then tells
  // placed() false with error() ECANCELED). A rename under way is waited
  // for (a rename only, never the flush), so the answer is the disk's.
  // May be called again; the first answer stands.
  bool GiveUp();

  // After SignalWorkDone: true once the file has its final name; false
  // (errno in error()) when writing out, the flush or the rename failed or
  // the placement was given up, and the temporary file is then gone.
  bool placed() const { return placed_; }
  int error() const { return error_; }

 protected:
  ~FilePlacer() override;
  void DoWork() override;

 private:
  std::unique_ptr<talk_base::FileStream> file_;
  const std::string temp_path_;
  const std::string final_path_;
  bool placed_;
  int error_;
  // Held across the rename, so that GiveUp and the rename never cross.
  std::mutex mu_;
  bool given_up_ = false;  // mu_
  bool renamed_ = false;   // mu_
};
