/*
 * Answers what the application asks of the platform: folders from the XDG and HOME variables with
 * password-entry fallbacks, the login name, new download files, nested folders, MD5 digests, the
 * clock, and JSON and XML text. The functions keep no state between calls, and the folder
 * functions build on HomeDirectory.
 */
#include "app/platform/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <memory>

namespace rkapp {
namespace {

// An unset variable and one set to the empty string both come back empty, so callers treat them
// alike.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string HomeDirectory() {
  std::string home = Env("HOME");
  if (!home.empty())
    return home;
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
}

std::string ConfigDirectory() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty())
    base = HomeDirectory() + "/.config";
  // For example, with XDG_CONFIG_HOME unset and HOME=/home/a the answer is /home/a/.config/rokva.
  return base + "/rokva";
}

std::string DocumentsDirectory() {
  std::string dir = Env("XDG_DOCUMENTS_DIR");
  if (!dir.empty())
    return dir;
  return HomeDirectory() + "/Documents";
}

std::string LoginName() {
  const char* name = getlogin();
  if (name != nullptr && *name != '\0')
    return name;
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

int CreateNewFileIn(const std::string& folder, std::string* path) {
  // Each of the 10 random bytes picks one of these 36 characters by r % 36, giving names such as
  // .rokva-k3x9a0bq7m.download. Because of O_EXCL, open fails with EEXIST instead of reusing a
  // name, and only that error leads to another draw, up to 100 of them.
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // A short fixed name with a random part: the person's own names (even
  // long ones) stay theirs, and a clash only means another draw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[10];
    if (RAND_bytes(random, sizeof(random)) != 1) {
      errno = EIO;
      return -1;
    }
    std::string name = ".rokva-";
    for (unsigned char r : random)
      name += kChars[r % (sizeof(kChars) - 1)];
    name += ".download";
    std::string full = folder + "/" + name;
    int fd = open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *path = full;
      return fd;
    }
    if (errno != EEXIST)
      return -1;
  }
  errno = EEXIST;
  return -1;
}

std::string UsersFolder() {
  return "/home";
}

bool MakeDirectories(const std::string& path) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // For /a/b the first find from 1 gives 2 and the prefix "/a"; the next gives npos, and substr
    // yields the whole "/a/b". Starting at pos+1 skips a leading slash, so an empty prefix is
    // never made.
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty())
      continue;
    // EEXIST is accepted for every prefix, even a plain file, so the final stat decides; new
    // folders get 0700 less the umask.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // EVP_Digest sets length to 16 for MD5, so the loop writes 32 characters, high nibble first.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

int64_t SecondsSince1970() {
  return static_cast<int64_t>(time(nullptr));
}

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    return false;
  *out = value;
  return true;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

}  // namespace rkapp

namespace rkapp {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof(esc), "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Every '&' is escaped, including one that starts an entity: "&amp;" becomes "&amp;amp;".
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace rkapp
