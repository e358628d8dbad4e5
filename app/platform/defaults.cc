/*
 * Keeps the user defaults as one JSON object behind a single lock. The first access under the lock
 * loads the file, getters and setters work on the in-memory object, and only synchronize writes it
 * back, through a temporary file and a rename.
 */
#include "app/platform/defaults.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/platform/applog.h"
#include "app/platform/paths.h"

namespace rkapp {

Defaults& Defaults::standardUserDefaults() {
  // The store is never deleted, so it stays valid for code running at exit.
  static Defaults* store = new Defaults();  // lives to exit
  return *store;
}

void Defaults::LoadLocked() {
  if (loaded_)
    return;
  // loaded_ is set before the read, so a failed read is not retried on each access; only UseFile
  // clears it.
  loaded_ = true;
  if (path_.empty())
    path_ = ConfigDirectory() + "/defaults.json";
  // The store starts empty, so a missing or unreadable file, or one that is not a JSON object,
  // leaves an empty store rather than a failure.
  values_ = Json::Value(Json::objectValue);
  std::ifstream in(path_);
  if (!in)
    return;
  std::stringstream text;
  text << in.rdbuf();
  Json::Value read;
  if (!ParseJson(text.str(), &read) || !read.isObject()) {
    AppLog("defaults: %s is not a JSON object; starting empty", path_.c_str());
    return;
  }
  values_ = read;
}

Json::Value Defaults::objectForKey(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  LoadLocked();
  // isMember is checked first because indexing a non-const Json::Value would add the key as null.
  return values_.isMember(key) ? values_[key] : Json::Value();
}

std::string Defaults::stringForKey(const std::string& key) {
  Json::Value v = objectForKey(key);
  return v.isString() ? v.asString() : std::string();
}

bool Defaults::hasKey(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  LoadLocked();
  return values_.isMember(key);
}

void Defaults::setObject(const std::string& key, const Json::Value& value) {
  std::lock_guard<std::mutex> hold(lock_);
  LoadLocked();
  values_[key] = value;
}

void Defaults::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  LoadLocked();
  values_.removeMember(key);
}

bool Defaults::synchronize() {
  std::lock_guard<std::mutex> hold(lock_);
  LoadLocked();
  // The directory is everything before the last slash; e.g. a/b/defaults.json gives a/b, which is
  // created if absent.
  std::string dir = path_.substr(0, path_.rfind('/'));
  if (!dir.empty() && !MakeDirectories(dir))
    return false;
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    out << Json::writeString(writer, values_) << "\n";
    out.flush();
    if (!out) {
      AppLog("defaults: cannot write %s", tmp.c_str());
      unlink(tmp.c_str());
      return false;
    }
  }
  // rename swaps the whole file in one step, so the file holds either the old or the new contents.
  // On failure the temporary file is removed and the old file kept.
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    AppLog("defaults: cannot replace %s", path_.c_str());
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string Defaults::path() {
  std::lock_guard<std::mutex> hold(lock_);
  LoadLocked();
  return path_;
}

void Defaults::UseFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  path_ = path;
  // Clearing loaded_ forces a fresh read of the new file and discards values not yet synchronized.
  loaded_ = false;
  LoadLocked();
}

}  // namespace rkapp
