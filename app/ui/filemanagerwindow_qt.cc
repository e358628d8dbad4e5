/*
 * Builds the two Qt windows of file management behind their view interfaces: a progress window for
 * a transfer, and the file-manager window with a local and a remote pane. Buttons, double clicks
 * and closing are forwarded to the controller only while one is set. The controller answers by
 * setting texts and by calling reloadMyself or reloadPartner, which refill a pane from its current
 * data through Fill. Fill keeps the person's selection on the same entry across refills of one
 * folder, using a key stored in each row's first cell. The dialog methods are modal and return the
 * person's choice.
 */
#include "app/ui/filemanagerwindow_qt.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/platform/applog.h"

namespace {

// Column names handed to FileCellText for each column index; the order matches kCaptions and the
// five table columns.
const char* const kColumns[] = {"nameColumn", "sizeColumn", "typeColumn", "createTimeColumn",
                                "fixTimeColumn"};
const char* const kCaptions[] = {"名称", "大小", "类型", "创建时间", "修改时间"};
// The widest text each column shows as a rule.
const char* const kWidestCells[] = {"", "999.99MB", "folder", "2026/12/31 23:59:59",
                                    "2026/12/31 23:59:59"};

// What identifies a row's entry across refills of the same folder.
QString RowKey(const Json::Value& row) {
  // Four fields, each ended by a newline, with a non-string field counted as empty:
  // {"name":"a.txt","type":"file"} gives "a.txt\n\n\nfile\n". The separator keeps "ab"+"c" apart
  // from "a"+"bc", and the key is never empty.
  std::string key;
  for (const char* field : {"name", "volume", "path", "type"}) {
    const Json::Value& v = row[field];
    key += (v.isString() ? v.asString() : "") + '\n';
  }
  return QString::fromStdString(key);
}

// With single selection there is at most one selected row; -1 when there is none.
int SelectedRow(QTableWidget* table) {
  auto rows = table->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Only Close is reported, and the event is never swallowed, so the window still closes.
class CloseWatch : public QObject {
 public:
  CloseWatch(std::function<void()> onClose, QObject* parent)
      : QObject(parent), onClose_(std::move(onClose)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close)
      onClose_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onClose_;
};

QTableWidget* Table(QWidget* parent) {
  // Starts with no rows; Fill sets the count on each refill.
  auto* t = new QTableWidget(0, 5, parent);
  for (int i = 0; i < 5; ++i)
    t->setHorizontalHeaderItem(i, new QTableWidgetItem(kCaptions[i]));
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->verticalHeader()->hide();
  // The name column takes whatever width the other four leave.
  t->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Both panes get the same widths from the widest texts their cells take,
  // not from what they happen to hold: an empty or short listing must not
  // squeeze the size, type and time columns.
  QFontMetrics metrics(t->font());
  // Column 1, for example, gets the wider of "999.99MB" and its caption plus 10, in both panes
  // alike, since both are built here with the same font.
  for (int i = 1; i < 5; ++i) {
    int text = std::max(metrics.horizontalAdvance(kWidestCells[i]),
                        metrics.horizontalAdvance(kCaptions[i]));
    // Interactive, so the person can still drag a column wider.
    t->horizontalHeader()->setSectionResizeMode(i, QHeaderView::Interactive);
    t->setColumnWidth(i, text + 10);  // the cell's margins
  }
  t->setWordWrap(false);
  t->setShowGrid(false);
  return t;
}

QPushButton* Button(const char* text, QWidget* parent, QHBoxLayout* row,
                    std::function<void()> action) {
  // Adds the button to its row and wires the click; the caller keeps no pointer.
  auto* b = new QPushButton(text, parent);
  row->addWidget(b);
  QObject::connect(b, &QPushButton::clicked, action);
  return b;
}

}  // namespace

// window_ is top-level and the other widgets are its children, so the destructor's delete frees
// them all.
ProgressWindow::ProgressWindow() : window_(new QWidget()) {
  auto* grid = new QGridLayout(window_);
  declareLabel_ = new QLabel(window_);
  fileNameLabel_ = new QLabel("...", window_);
  fileNameLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progressView_ = new QProgressBar(window_);
  // A range of 1000 keeps three decimals of the fraction: setLevel(0.62) shows 620.
  progressView_->setRange(0, 1000);
  sendedCountLabel_ = new QLabel("0", window_);
  wholeCountLabel_ = new QLabel("0", window_);
  sendedSizelabel_ = new QLabel(window_);
  wholeSizeLabel_ = new QLabel(window_);
  cancelButton_ = new QPushButton("取消", window_);
  grid->addWidget(declareLabel_, 0, 0);
  // Row 0 holds the description and a file name three columns wide, row 1 the bar, rows 2 and 3
  // done/total counts and sizes, and row 4 cancel on the right.
  grid->addWidget(fileNameLabel_, 0, 1, 1, 3);
  grid->addWidget(progressView_, 1, 0, 1, 4);
  grid->addWidget(new QLabel("文件：", window_), 2, 0);
  grid->addWidget(sendedCountLabel_, 2, 1);
  grid->addWidget(new QLabel("/", window_), 2, 2);
  grid->addWidget(wholeCountLabel_, 2, 3);
  grid->addWidget(new QLabel("数据：", window_), 3, 0);
  grid->addWidget(sendedSizelabel_, 3, 1);
  grid->addWidget(new QLabel("/", window_), 3, 2);
  grid->addWidget(wholeSizeLabel_, 3, 3);
  grid->addWidget(cancelButton_, 4, 3);
  window_->resize(420, 170);
  // Cancel reaches the controller only while one is set.
  QObject::connect(cancelButton_, &QPushButton::clicked, [this] {
    if (controller_ != nullptr)
      controller_->cancelButtonPresssed();
  });
}

ProgressWindow::~ProgressWindow() {
  delete window_;
}

void ProgressWindow::setTitle(const std::string& title) {
  window_->setWindowTitle(QString::fromStdString(title));
}
void ProgressWindow::showWindow() {
  window_->show();
  window_->raise();
}
void ProgressWindow::closeWindow() {
  // Only hides, so a later showWindow shows the same widgets again.
  window_->hide();
}
void ProgressWindow::setFileName(const std::string& text) {
  fileNameLabel_->setText(QString::fromStdString(text));
}
void ProgressWindow::setLevel(double fraction) {
  // Clamped to 0..1 and truncated: 1.5 gives 1000, -0.2 gives 0, 0.6199 gives 619.
  progressView_->setValue(static_cast<int>(std::max(0.0, std::min(1.0, fraction)) * 1000));
}
void ProgressWindow::setDeclare(const std::string& text) {
  declareLabel_->setText(QString::fromStdString(text));
}
void ProgressWindow::setSendedCount(int n) {
  sendedCountLabel_->setNum(n);
}
void ProgressWindow::setWholeCount(int n) {
  wholeCountLabel_->setNum(n);
}
void ProgressWindow::setWholeSize(const std::string& text) {
  wholeSizeLabel_->setText(QString::fromStdString(text));
}
void ProgressWindow::setSendedSize(const std::string& text) {
  sendedSizelabel_->setText(QString::fromStdString(text));
}

FileManagerWindow::FileManagerWindow() : window_(new QWidget()) {
  auto* grid = new QGridLayout(window_);
  uidLabel_ = new QLabel(window_);
  uidLabel_->hide();
  myselfFileTable_ = Table(window_);
  PartnerFileTable_ = Table(window_);
  myPathTextView_ = new QLineEdit(window_);
  myPathTextView_->setReadOnly(true);
  partnerTextView_ = new QLineEdit(window_);
  partnerTextView_->setReadOnly(true);
  statuLabel_ = new QLabel(window_);
  // Turns a controller member function into a click handler that looks up controller_ when
  // clicked, so buttons made before setController still reach it.
  auto on = [this](void (FileManagerWindowController::*action)()) {
    return [this, action] {
      if (controller_ != nullptr)
        (controller_->*action)();
    };
  };
  auto* myRow = new QHBoxLayout();
  // This row acts on the local pane; the row below holds the same actions for the remote pane.
  Button("向上", window_, myRow, on(&FileManagerWindowController::myselfBackButtonPressed));
  Button("刷新", window_, myRow, on(&FileManagerWindowController::myselfTableRefreshPressed));
  Button("新建", window_, myRow, on(&FileManagerWindowController::myselfBuildNewFiie));
  Button("删除", window_, myRow, on(&FileManagerWindowController::myselfDeleteFileButtonPressed));
  Button("顶层", window_, myRow, on(&FileManagerWindowController::myselfGoBackTopDirectory));
  auto* partnerRow = new QHBoxLayout();
  Button("向上", window_, partnerRow, on(&FileManagerWindowController::backButtonPress));
  Button("刷新", window_, partnerRow, on(&FileManagerWindowController::partnerTableRefreshPressed));
  Button("新建", window_, partnerRow, on(&FileManagerWindowController::partnerBuildNewFile));
  Button("删除", window_, partnerRow,
         on(&FileManagerWindowController::PartnerDeleteFileButtonPressed));
  Button("顶层", window_, partnerRow, on(&FileManagerWindowController::partnerGoBackTopDirectory));
  auto* middle = new QVBoxLayout();
  middle->addStretch(1);
  auto* upload = new QPushButton("上传 →", window_);
  auto* download = new QPushButton("← 下载", window_);
  middle->addWidget(upload);
  middle->addWidget(download);
  middle->addStretch(1);
  QObject::connect(upload, &QPushButton::clicked, on(&FileManagerWindowController::uploadFile));
  QObject::connect(download, &QPushButton::clicked, on(&FileManagerWindowController::downloadFile));
  grid->addWidget(new QLabel("本地计算机", window_), 0, 0);
  grid->addWidget(new QLabel("远端计算机", window_), 0, 2);
  grid->addLayout(myRow, 1, 0);
  grid->addLayout(partnerRow, 1, 2);
  grid->addWidget(myPathTextView_, 2, 0);
  grid->addWidget(partnerTextView_, 2, 2);
  grid->addWidget(myselfFileTable_, 3, 0);
  // Column 0 is local, 1 the transfer buttons, 2 remote; the status line spans all three, and only
  // the two pane columns stretch, equally.
  grid->addLayout(middle, 3, 1);
  grid->addWidget(PartnerFileTable_, 3, 2);
  grid->addWidget(statuLabel_, 4, 0, 1, 3);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(2, 1);
  window_->resize(1100, 560);
  // Only the row goes to the controller; the clicked column does not matter.
  QObject::connect(PartnerFileTable_, &QTableWidget::cellDoubleClicked, [this](int row, int) {
    if (controller_ != nullptr)
      controller_->doubleClickPartnerTable(row);
  });
  QObject::connect(myselfFileTable_, &QTableWidget::cellDoubleClicked, [this](int row, int) {
    if (controller_ != nullptr)
      controller_->doubleClickMyselfTable(row);
  });
  // closing_ is set only inside closeWindow, so a close the controller itself asked for does not
  // call back windowShouldClose.
  window_->installEventFilter(new CloseWatch(
      [this] {
        if (!closing_ && controller_ != nullptr)
          controller_->windowShouldClose();
      },
      window_));
}

FileManagerWindow::~FileManagerWindow() {
  // Cleared before the widgets go, so callbacks during teardown find no controller.
  controller_ = nullptr;
  delete window_;
}

void FileManagerWindow::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void FileManagerWindow::closeWindow() {
  // close() sends the Close event at once, so the filter sees closing_ set and it can be reset
  // right after.
  closing_ = true;
  window_->close();
  closing_ = false;
}

void FileManagerWindow::setTitle(const std::string& title) {
  window_->setWindowTitle(QString::fromStdString(title));
}
void FileManagerWindow::setUidLabel(const std::string& text) {
  uidLabel_->setText(QString::fromStdString(text));
}
void FileManagerWindow::setStatus(const std::string& text) {
  statuLabel_->setText(QString::fromStdString(text));
}
void FileManagerWindow::setMyPath(const std::string& text) {
  myPathTextView_->setText(QString::fromStdString(text));
}
void FileManagerWindow::setPartnerPath(const std::string& text) {
  partnerTextView_->setText(QString::fromStdString(text));
}

void FileManagerWindow::Fill(QTableWidget* table, const std::string& id,
                             const std::vector<Json::Value>& rows, const std::string& folder) {
  // The selection stays with its entry, not with its row number: after a
  // refill another file may stand in that row, and the next transfer must
  // take only what the person picked. In another folder nothing is picked.
  QString picked;
  // Read before the selection is cleared below.
  int selected = SelectedRow(table);
  QString shownFolder = QString::fromStdString(folder);
  // The entry's key is kept only when the table last showed this same folder, using the property
  // stored on each fill.
  if (selected >= 0 && table->item(selected, 0) != nullptr &&
      table->property("folder").toString() == shownFolder)
    picked = table->item(selected, 0)->data(Qt::UserRole).toString();
  // The current row goes too, not only the selection: a one-selection table
  // whose current row is dropped by the shrink below selects a neighbour by
  // itself (the last row of a shorter folder), and 上传 or 下载 would move an
  // entry nobody picked.
  table->selectionModel()->clear();
  // Remembered for the next Fill to tell a refill from a change of folder.
  table->setProperty("folder", shownFolder);
  table->setRowCount(static_cast<int>(rows.size()));
  QStyle* style = QApplication::style();
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int c = 0; c < 5; ++c) {
      auto* item = new QTableWidgetItem(
          QString::fromStdString(FileCellText(id, kColumns[c], rows[r])));
      if (c == 0) {
        // The entry's key in column 0 is read back on the next refill.
        item->setData(Qt::UserRole, RowKey(rows[r]));
        // Any other or missing type gets no icon.
        std::string type = rows[r]["type"].isString() ? rows[r]["type"].asString() : "";
        if (type == "folder")
          item->setIcon(style->standardIcon(QStyle::SP_DirIcon));
        else if (type == "file")
          item->setIcon(style->standardIcon(QStyle::SP_FileIcon));
        else if (type == "fixed")
          item->setIcon(style->standardIcon(QStyle::SP_DriveHDIcon));
        else if (type == "cdrom")
          item->setIcon(style->standardIcon(QStyle::SP_DriveCDIcon));
      }
      table->setItem(r, c, item);
    }
  }
  // The first row with the same key is selected; with none, nothing is. With c.txt picked in row
  // 1, a refill with a.txt, b.txt, c.txt, d.txt selects row 2.
  for (int r = 0; !picked.isEmpty() && r < static_cast<int>(rows.size()); ++r)
    if (RowKey(rows[r]) == picked) {
      table->selectRow(r);
      break;
    }
}

void FileManagerWindow::reloadMyself() {
  // Without a controller the pane keeps what it shows.
  if (controller_ != nullptr)
    Fill(myselfFileTable_, "myself", controller_->getCurrentFileManagerData()->myselfTableArray,
         controller_->getCurrentFileManagerData()->myselfPathString);
}

void FileManagerWindow::reloadPartner() {
  if (controller_ != nullptr)
    Fill(PartnerFileTable_, "partner", controller_->getCurrentFileManagerData()->partnerTableArray,
         controller_->getCurrentFileManagerData()->partnerPathString);
}

int FileManagerWindow::selectedPartnerRow() {
  return SelectedRow(PartnerFileTable_);
}

int FileManagerWindow::selectedMyselfRow() {
  return SelectedRow(myselfFileTable_);
}

// Modal; cancel returns false and leaves *name unchanged, while OK returns the text as typed,
// which may be empty.
bool FileManagerWindow::askFolderName(std::string* name) {
  QInputDialog dialog(window_);
  dialog.setWindowTitle("Rokva 个人版");
  dialog.setLabelText("请输入新建文件夹名：");
  dialog.setTextValue("新建文件夹");
  dialog.setOkButtonText("确定");
  dialog.setCancelButtonText("取消");
  if (dialog.exec() != QDialog::Accepted)
    return false;
  *name = dialog.textValue().toStdString();
  return true;
}

bool FileManagerWindow::confirmDelete(const std::string& name) {
  QMessageBox box(window_);
  box.setWindowTitle("Rokva 个人版");
  box.setText(QString::fromStdString("是否要删除文件“" + name + "”？"));
  QPushButton* yes = box.addButton("是", QMessageBox::AcceptRole);
  box.addButton("否", QMessageBox::RejectRole);
  box.exec();
  // True only when the clicked button is 是; any other way out gives false.
  return box.clickedButton() == yes;
}

void FileManagerWindow::showAlert(const std::string& message, const std::string& informative) {
  // A warning instead of what a press asked for is in the log too: a
  // transfer that never started can be told from one still coming.
  rkapp::AppLog("file manager: alert %s", message.c_str());
  QMessageBox box(window_);
  box.setWindowTitle("Rokva 个人版");
  box.setIcon(QMessageBox::Warning);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informative));
  box.addButton("OK", QMessageBox::AcceptRole);
  // exec blocks until the person dismisses the warning.
  box.exec();
}
