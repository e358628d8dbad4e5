#pragma once

// The application's persistent settings, read from the per-user defaults
// store. Keys: "account", "password", "IsFixSize", "drawSpeed",
// "IDHistroyList" (the history of remote computers, spelt as stored),
// "authCode" and "<id>Text". Any thread (the store locks).

#include <string>
#include <vector>

class UserData {
 public:
  static std::string account();   // empty when absent
  static std::string password();
  static std::string authCode();
  static bool hasAccount();
  // The login name of the user running the application.
  static std::string userName();

  // The number box's rows: "name(number)" per history entry, then the
  // separator "--------------" and "清理历史纪录". Stores an empty history
  // when there is none.
  static std::vector<std::string> serverAddressAndName();
  // The number of history entry index; empty when there is no such entry.
  static std::string serverAddressWithIndex(unsigned int index);
  // The history update: the entry {number: name} replaces the entry of the
  // same number in its place, or is appended; then the store is written.
  static void addHistory(const std::string& number, const std::string& name);

  static void saveChatTextStorage(const std::string& text, const std::string& id);
  static std::string oldTextStorageWithID(const std::string& id);

  static std::vector<std::string> encodingArray();
  static std::vector<std::string> qualityArray();
};

// The separator and the clear row that end the number box's rows.
extern const char kHistorySeparatorRow[];
extern const char kHistoryClearRow[];
