#include "talk/placefile/placefile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace talk_base {

namespace {

PlaceFileSteps g_system_steps;
std::atomic<PlaceFileSteps*> g_steps{&g_system_steps};

}  // namespace

int PlaceFileSteps::SyncFile(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int PlaceFileSteps::Rename(const std::string& from, const std::string& to,
                           PlaceMode mode) {
  if (mode == kPlaceReplacing)
    return rename(from.c_str(), to.c_str());
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  // A link fails on an existing name just as the rename would.
  if (link(from.c_str(), to.c_str()) != 0)
    return -1;
  // The file has its name; a temporary name left behind is only untidy.
  unlink(from.c_str());
  return 0;
}

int PlaceFileSteps::SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int rc = SyncFile(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

bool PlaceFile(int fd, const std::string& temp_path,
               const std::string& final_path, PlaceMode mode, int* error,
               const PlaceGate& gate) {
  PlaceFileSteps* steps = g_steps.load();
  auto rename = [&] {
    return steps->Rename(temp_path, final_path, mode) == 0;
  };
  if (steps->SyncFile(fd) != 0 || !(gate ? gate(rename) : rename())) {
    int saved = errno;
    if (error != nullptr)
      *error = saved;
    errno = saved;
    return false;
  }
  size_t slash = final_path.rfind('/');
  std::string folder = slash == std::string::npos
                           ? std::string(".")
                           : final_path.substr(0, slash == 0 ? 1 : slash);
  // Without this the rename itself may not survive a crash; the file under
  // either name is whole, so a folder that cannot be flushed is no failure.
  steps->SyncFolder(folder);
  return true;
}

PlaceFileSteps* SetPlaceFileStepsForTesting(PlaceFileSteps* steps) {
  return g_steps.exchange(steps != nullptr ? steps : &g_system_steps);
}

}  // namespace talk_base
