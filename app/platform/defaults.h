#pragma once

// The per-user defaults store: a JSON object of keys to values, kept in
// memory and written to $XDG_CONFIG_HOME/rokva/defaults.json (or
// ~/.config/rokva/defaults.json) by synchronize(), atomically (a temporary
// file renamed over the old one), so a crash never leaves half a file. Read
// once, at first use. Any thread (one lock).

#include <json/json.h>

#include <mutex>
#include <string>

namespace rkapp {

class Defaults {
 public:
  static Defaults& standardUserDefaults();

  // Null when absent.
  Json::Value objectForKey(const std::string& key);
  // Empty when absent or not a text.
  std::string stringForKey(const std::string& key);
  bool hasKey(const std::string& key);
  void setObject(const std::string& key, const Json::Value& value);
  void removeObjectForKey(const std::string& key);
  // Writes the store to its file; false when it could not be written.
  bool synchronize();

  // The file behind the store.
  std::string path();
  // Tests: use this file from now on, reading it again (an absent or broken
  // file is an empty store).
  void UseFile(const std::string& path);

 private:
  Defaults() = default;
  void LoadLocked();

  std::mutex lock_;
  bool loaded_ = false;
  std::string path_;
  Json::Value values_{Json::objectValue};
};

}  // namespace rkapp
