/*
 * Turns a connect press into a choice of window, title and number, and turns a picked number-box
 * row into its meaning. Both read the stored rows from UserData, whose last two entries are
 * treated as the separator and the clear-history row.
 */
#include "app/mainviewlogic.h"

#include <vector>

#include "app/platform/applog.h"
#include "app/userdata.h"

ConnectChoice ResolveBeginConnect(const std::string& text, int row) {
  rkapp::AppLog("select row %li", static_cast<long>(row));
  rkapp::AppLog("connect Number %s", text.c_str());
  ConnectChoice choice;
  if (text.empty()) {
    choice.kind = ConnectChoice::kAlert;
    return choice;
  }
  std::string format;
  if (row == 0) {
    choice.windowType = "NeedAuthCode";
    format = "授权码验证－";
  } else if (row == 1) {
    choice.windowType = "FileManager";
    format = "文件管理－";
  } else {
    // A row other than 0 or 1 returns the default kNothing, with no window type, title or number.
    return choice;
  }
  choice.kind = ConnectChoice::kOpen;
  choice.title = format + text;
  choice.number = text;
  std::vector<std::string> rows = UserData::serverAddressAndName();
  // Only the rows before the last two are compared. With four rows, indices 0 and 1 are checked,
  // and a typed number equal to one of them is replaced by the stored address at that index.
  size_t history = rows.size() - 2;
  for (size_t i = 0; i < history; ++i) {
    if (rows[i] == text) {
      choice.number = UserData::serverAddressWithIndex(static_cast<unsigned>(i));
      break;
    }
  }
  return choice;
}

RowPick ClassifyPickedRow(int index) {
  int count = static_cast<int>(UserData::serverAddressAndName().size());
  if (index == count - 2)
    return RowPick::kSeparator;
  if (index == count - 1)
    return RowPick::kClearHistory;
  return RowPick::kHistory;
}
