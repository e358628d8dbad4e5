#pragma once

// What the main window's connect button and number box do, apart from the
// widgets: the choice of connect window, title and number for a press, and
// the meaning of a picked row. Main thread.

#include <string>

struct ConnectChoice {
  enum Kind { kAlert, kNothing, kOpen } kind = kNothing;
  std::string windowType;  // "NeedAuthCode" or "FileManager"
  std::string title;       // the connect window's title
  std::string number;      // the number handed over
};

// text: the number box's text; row: the selected mode row (0 remote
// control, 1 file manager, other: none).
ConnectChoice ResolveBeginConnect(const std::string& text, int row);

enum class RowPick { kHistory, kSeparator, kClearHistory };
// A picked row of the number box, by its index in the stored rows.
RowPick ClassifyPickedRow(int index);
