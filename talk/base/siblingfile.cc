#include "talk/base/siblingfile.h"

#include <errno.h>

#include "talk/base/helpers.h"

namespace talk_base {

FILE* OpenNewSiblingFile(const std::string& final_path,
                         std::string* temp_path, int* error) {
  size_t slash = final_path.rfind('/');
  std::string folder =
      slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
  std::string name =
      slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  // Room for the marks around the name within a folder entry's 255 bytes;
  // a cut name never ends inside a UTF-8 character.
  const size_t kMaxNameBytes = 200;
  if (name.size() > kMaxNameBytes) {
    size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    name.resize(cut);
  }
  static const char kTable[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string suffix;
    if (!CreateRandomString(10, kTable, sizeof(kTable) - 1, &suffix)) {
      last_error = EIO;
      break;
    }
    std::string path = folder + "." + name + "." + suffix + ".part";
    // "x": O_EXCL, so neither a file nor a link of that name is opened.
    FILE* file = fopen(path.c_str(), "wbx");
    if (file != nullptr) {
      if (temp_path != nullptr)
        *temp_path = path;
      return file;
    }
    last_error = errno;
    if (last_error != EEXIST)
      break;
  }
  if (error != nullptr)
    *error = last_error;
  errno = last_error;
  return nullptr;
}

}  // namespace talk_base
