#include "app/settingsView/settingwindowcontroller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/platform/applog.h"

namespace {

const char* const kPageTitles[] = {"常规", "安全", "隐私", "发送文件", "远程控制", "网络", "服务"};

QWidget* NetSettingPage(QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* form = new QFormLayout(page);
  auto* agenceType = new QComboBox(page);
  agenceType->addItems({"HTTPS", "SOCKS5"});
  form->addRow(new QCheckBox("使用代理服务器", page));
  form->addRow("代理类型", agenceType);
  form->addRow("地址", new QLineEdit(page));
  form->addRow("端口", new QLineEdit(page));
  form->addRow(new QCheckBox("代理服务器需要认证", page));
  form->addRow("用户名", new QLineEdit(page));
  auto* password = new QLineEdit(page);
  password->setEchoMode(QLineEdit::Password);
  form->addRow("密码", password);
  form->addRow(new QCheckBox("使用TCP传输", page));
  return page;
}

}  // namespace

SettingWindowController::SettingWindowController() : window_(new QWidget()) {
  window_->setWindowTitle("设置");
  segment_ = new QButtonGroup(window_);
  segment_->setExclusive(true);
}

SettingWindowController::~SettingWindowController() {
  delete window_;
}

void SettingWindowController::windowDidLoad() {
  loaded_ = true;
  auto* layout = new QVBoxLayout(window_);
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  for (int i = 0; i < 7; ++i) {
    auto* b = new QPushButton(kPageTitles[i], window_);
    b->setCheckable(true);
    segment_->addButton(b, i);
    row->addWidget(b);
  }
  layout->addLayout(row);
  for (int i = 0; i < 7; ++i) {
    QWidget* page = i == 5 ? NetSettingPage(window_) : new QWidget(window_);
    if (i != 5) {
      auto* l = new QVBoxLayout(page);
      l->addWidget(new QLabel(QString("%1设置").arg(kPageTitles[i]), page));
      l->addStretch(1);
    }
    page->hide();
    layout->addWidget(page);
    pages_.push_back(page);
  }
  window_->resize(520, 380);
  QObject::connect(segment_, &QButtonGroup::idClicked, [this](int) { selectSegmentedChange(); });
  rkapp::AppLog("%i", selectSegmentNumber_);
  if (QAbstractButton* b = segment_->button(selectSegmentNumber_))
    b->setChecked(true);
  if (selectSegmentNumber_ >= 0 && selectSegmentNumber_ < 7)
    pages_[selectSegmentNumber_]->show();
}

void SettingWindowController::changeChildViewWithSelectedNumber(int n) {
  if (n < 0 || n > 6 || !loaded_)
    return;
  for (int i = 0; i < 7; ++i)
    pages_[i]->setVisible(i == n);
}

void SettingWindowController::selectSegmentedChange() {
  changeChildViewWithSelectedNumber(segment_->checkedId());
}

void SettingWindowController::showWithSelected(int n) {
  setSelectSegmentNumber(n);
  if (!loaded_)
    windowDidLoad();
  if (QAbstractButton* b = segment_->button(n))
    b->setChecked(true);
  changeChildViewWithSelectedNumber(n);
  window_->show();
  window_->raise();
}

int SettingWindowController::visiblePage() const {
  for (size_t i = 0; i < pages_.size(); ++i)
    if (!pages_[i]->isHidden())
      return static_cast<int>(i);
  return -1;
}
