/*
 * Reads and writes the application's settings in the shared per-user defaults store, each under a
 * fixed key. The remote-computer history is one stored JSON array of single-member objects, each
 * mapping a number to a name. serverAddressAndName turns that array into the number box's rows,
 * serverAddressWithIndex returns the number at an array position, and addHistory updates the array
 * and writes the store.
 */
#include "app/userdata.h"

#include "app/platform/defaults.h"
#include "app/platform/paths.h"

using rkapp::Defaults;

const char kHistorySeparatorRow[] = "--------------";
const char kHistoryClearRow[] = "清理历史纪录";

namespace {
const char kHistoryKey[] = "IDHistroyList";
}

std::string UserData::account() {
  return Defaults::standardUserDefaults().stringForKey("account");
}

std::string UserData::password() {
  return Defaults::standardUserDefaults().stringForKey("password");
}

std::string UserData::authCode() {
  return Defaults::standardUserDefaults().stringForKey("authCode");
}

bool UserData::hasAccount() {
  return !account().empty();
}

std::string UserData::userName() {
  return rkapp::LoginName();
}

std::vector<std::string> UserData::serverAddressAndName() {
  Defaults& store = Defaults::standardUserDefaults();
  std::vector<std::string> rows;
  Json::Value list = store.objectForKey(kHistoryKey);
  // A missing key is stored as an empty array, so later reads find a list; a value of any other
  // type is left as it is and gives no history rows.
  if (list.isNull()) {
    store.setObject(kHistoryKey, Json::Value(Json::arrayValue));
  } else if (list.isArray()) {
    for (const Json::Value& entry : list) {
      // Entries that are not one-member objects give no row.
      if (!entry.isObject() || entry.size() != 1)
        continue;
      std::string number = entry.getMemberNames()[0];
      const Json::Value& name = entry[number];
      // A name that is not a string gives an empty name, so {"12345": 7} becomes "(12345)".
      rows.push_back((name.isString() ? name.asString() : std::string()) + "(" + number + ")");
    }
  }
  // The separator and the clear row always end the rows, even when the history is empty.
  rows.push_back(kHistorySeparatorRow);
  rows.push_back(kHistoryClearRow);
  return rows;
}

std::string UserData::serverAddressWithIndex(unsigned int index) {
  Json::Value list = Defaults::standardUserDefaults().objectForKey(kHistoryKey);
  if (!list.isArray() || index >= list.size())
    return "";
  const Json::Value& entry = list[index];
  if (!entry.isObject() || entry.size() != 1)
    return "";
  return entry.getMemberNames()[0];
}

void UserData::addHistory(const std::string& number, const std::string& name) {
  Defaults& store = Defaults::standardUserDefaults();
  Json::Value list = store.objectForKey(kHistoryKey);
  // A missing or non-array value is replaced by an empty array, which the write below then stores.
  if (!list.isArray())
    list = Json::Value(Json::arrayValue);
  Json::Value entry(Json::objectValue);
  entry[number] = name;
  bool replaced = false;
  for (Json::Value& old : list) {
    // Only the first object holding the number is replaced, so it keeps its position: adding
    // 12345, then 123456, then 12345 again leaves 12345 first.
    if (old.isObject() && old.isMember(number)) {
      old = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced)
    list.append(entry);
  store.setObject(kHistoryKey, list);
  store.synchronize();
}

void UserData::saveChatTextStorage(const std::string& text, const std::string& id) {
  Defaults& store = Defaults::standardUserDefaults();
  // The key is the id with "Text" appended, so id 555 uses "555Text", the key oldTextStorageWithID
  // reads.
  store.setObject(id + "Text", text);
  store.synchronize();
}

std::string UserData::oldTextStorageWithID(const std::string& id) {
  return Defaults::standardUserDefaults().stringForKey(id + "Text");
}

std::vector<std::string> UserData::encodingArray() {
  return {"Tight", "Hextile", "ZRLE", "ZLIB", "RAW"};
}

std::vector<std::string> UserData::qualityArray() {
  return {"Ultra", "High", "Middle", "Low"};
}
