/*
 * Builds the settings window lazily, the first time it is shown: seven checkable buttons in an
 * exclusive group whose ids are the page numbers, seven form pages generated from the kControls
 * table, and a close button. Each control reads its value from the defaults store when its page is
 * built, and once connected it writes each change back and flushes it. showWithSelected records
 * the page, builds the window while loaded_ is false, checks the matching button and hides every
 * page but that one. A button click goes through selectSegmentedChange to the same page switch.
 */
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
#include "app/platform/defaults.h"

namespace {

const char* const kPageTitles[] = {"常规", "安全", "隐私", "发送文件", "远程控制", "网络", "服务"};

// One control of a page: a check box stores "YES" or "NO", a combo box its
// chosen text, a line its text; each under its key in the defaults store,
// written when it changes and read back when the page is built.
enum class Kind { kCheck, kCombo, kLine, kSecretLine, kShown };
struct Control {
  int page;
  Kind kind;
  // Also set as the control's object name, so findChild with the key finds the control.
  const char* key;
  const char* label;
  const char* choices;  // combo: "|"-separated "shown=stored" (or just the
                        // text); the first is the default
  const char* fallback;
};

// The remote-control page's two keys are the ones the remote-desktop window
// reads ("drawSpeed", "IsFixSize"); the security page's code is the stored
// authorisation code. The proxy password is never stored.
const Control kControls[] = {
    {0, Kind::kCheck, "launchAtLogin", "开机时自动启动", nullptr, "NO"},
    {0, Kind::kCheck, "autoSignIn", "启动后自动登录", nullptr, "YES"},
    {1, Kind::kSecretLine, "authCode", "本机授权码", nullptr, ""},
    {1, Kind::kCheck, "allowRemoteControl", "允许远程控制本机", nullptr, "YES"},
    {2, Kind::kCheck, "keepHistory", "记录连接历史", nullptr, "YES"},
    {2, Kind::kCheck, "keepChatLog", "保存聊天记录", nullptr, "NO"},
    {3, Kind::kLine, "receiveFolder", "默认接收目录", nullptr, ""},
    {3, Kind::kCheck, "askBeforeReceive", "接收文件前询问", nullptr, "YES"},
    {4, Kind::kCombo, "drawSpeed", "默认画面质量", "中等画质=middle|超高画质=ultra|高画质=high|低画质=low", nullptr},
    {4, Kind::kCheck, "IsFixSize", "适应窗口大小", nullptr, "YES"},
    {5, Kind::kCheck, "isUseAgentNet", "使用代理服务器", nullptr, "NO"},
    {5, Kind::kCombo, "agenceType", "代理类型", "HTTPS|SOCKS5", nullptr},
    {5, Kind::kLine, "adressTextiField", "地址", nullptr, ""},
    {5, Kind::kLine, "portTextField", "端口", nullptr, ""},
    {5, Kind::kCheck, "isNeedAuthentication", "代理服务器需要认证", nullptr, "NO"},
    {5, Kind::kLine, "userNameTextField", "用户名", nullptr, ""},
    {5, Kind::kSecretLine, "passwordTextField", "密码", nullptr, nullptr},
    {5, Kind::kCheck, "isUseTCPTransmission", "使用TCP传输", nullptr, "NO"},
    {6, Kind::kShown, "account", "本机帐号", nullptr, ""},
    {6, Kind::kCheck, "runAsService", "随系统启动服务", nullptr, "NO"},
};

// Flushed after every change, so a store later read back from its file already holds the change.
void Store(const char* key, const std::string& value) {
  rkapp::Defaults& d = rkapp::Defaults::standardUserDefaults();
  d.setObject(key, value);
  d.synchronize();
}

// An empty stored string counts as unset and falls through to the fallback, then to empty text; a
// combo's null fallback therefore yields "".
std::string Stored(const Control& c) {
  std::string v = rkapp::Defaults::standardUserDefaults().stringForKey(c.key);
  if (!v.empty())
    return v;
  if (c.fallback != nullptr)
    return c.fallback;
  return "";
}

QWidget* BuildPage(int page, QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* form = new QFormLayout(widget);
  for (const Control& c : kControls) {
    if (c.page != page)
      continue;
    QString label = QString::fromUtf8(c.label);
    switch (c.kind) {
      case Kind::kCheck: {
        auto* box = new QCheckBox(label, widget);
        box->setObjectName(c.key);
        // The value is set before the signal is connected, so building the page writes nothing
        // back to the store.
        box->setChecked(Stored(c) == "YES");
        const char* key = c.key;
        QObject::connect(box, &QCheckBox::toggled,
                         [key](bool on) { Store(key, on ? "YES" : "NO"); });
        form->addRow(box);
        break;
      }
      case Kind::kCombo: {
        auto* box = new QComboBox(widget);
        box->setObjectName(c.key);
        for (const QString& choice : QString::fromUtf8(c.choices).split('|')) {
          QStringList parts = choice.split('=');
          // Without "=", the text is also the stored data: "HTTPS|SOCKS5" gives the data words
          // HTTPS and SOCKS5.
          box->addItem(parts[0], parts.size() > 1 ? parts[1] : parts[0]);
        }
        int at = box->findData(QString::fromStdString(Stored(c)));
        // An unknown or empty stored value makes findData return -1, so the first choice is taken;
        // with drawSpeed unset, the combo shows "middle".
        box->setCurrentIndex(at < 0 ? 0 : at);
        const char* key = c.key;
        QObject::connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), [key, box](int) {
          Store(key, box->currentData().toString().toStdString());
        });
        form->addRow(label, box);
        break;
      }
      case Kind::kLine:
      case Kind::kSecretLine: {
        auto* line = new QLineEdit(widget);
        line->setObjectName(c.key);
        if (c.kind == Kind::kSecretLine)
          line->setEchoMode(QLineEdit::Password);
        // A null fallback marks a value that is shown for typing only.
        bool kept = c.fallback != nullptr;
        // With no fallback, the line gets no stored text and no connection, so typed text, such as
        // the proxy password, stays only in the widget.
        if (kept) {
          line->setText(QString::fromStdString(Stored(c)));
          const char* key = c.key;
          QObject::connect(line, &QLineEdit::textChanged,
                           [key](const QString& t) { Store(key, t.toStdString()); });
        }
        form->addRow(label, line);
        break;
      }
      case Kind::kShown: {
        // Read once at build time and never connected, so a later change in the store shows only
        // in a window built afresh.
        auto* shown = new QLabel(QString::fromStdString(Stored(c)), widget);
        shown->setObjectName(c.key);
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, shown);
        break;
      }
    }
  }
  return widget;
}

}  // namespace

// window_ is owned here; segment_, the buttons, the pages and the layouts are its children and are
// deleted with it in the destructor.
SettingWindowController::SettingWindowController() : window_(new QWidget()) {
  window_->setWindowTitle("设置");
  segment_ = new QButtonGroup(window_);
  segment_->setExclusive(true);
}

SettingWindowController::~SettingWindowController() {
  delete window_;
}

void SettingWindowController::windowDidLoad() {
  // Set first; the page switch does nothing while loaded_ is false, because pages_ is still empty.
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
    QWidget* page = BuildPage(i, window_);
    page->hide();
    layout->addWidget(page);
    pages_.push_back(page);
  }
  layout->addStretch(1);
  // The window closes by its own button too, not only by the window
  // manager's.
  auto* bottom = new QHBoxLayout();
  bottom->addStretch(1);
  closeButton_ = new QPushButton("关闭", window_);
  bottom->addWidget(closeButton_);
  layout->addLayout(bottom);
  // close() hides the top-level window; the controller and its pages stay, and a later
  // showWithSelected shows them again.
  QObject::connect(closeButton_, &QPushButton::clicked, [this] { window_->close(); });
  window_->resize(520, 380);
  // idClicked comes after the group has checked the clicked button, so checkedId already names the
  // new page.
  QObject::connect(segment_, &QButtonGroup::idClicked, [this](int) { selectSegmentedChange(); });
  rkapp::AppLog("%i", selectSegmentNumber_);
  // button() returns null for an id outside 0 to 6, so an out-of-range number checks no button and
  // shows no page.
  if (QAbstractButton* b = segment_->button(selectSegmentNumber_))
    b->setChecked(true);
  if (selectSegmentNumber_ >= 0 && selectSegmentNumber_ < 7)
    pages_[selectSegmentNumber_]->show();
}

void SettingWindowController::changeChildViewWithSelectedNumber(int n) {
  if (n < 0 || n > 6 || !loaded_)
    return;
  // Example: n = 3 shows page 3 and hides pages 0 to 2 and 4 to 6.
  for (int i = 0; i < 7; ++i)
    pages_[i]->setVisible(i == n);
}

void SettingWindowController::selectSegmentedChange() {
  changeChildViewWithSelectedNumber(segment_->checkedId());
}

void SettingWindowController::showWithSelected(int n) {
  // Recorded before building, so a first call's windowDidLoad opens on page n; on later calls, the
  // next two steps switch the page.
  setSelectSegmentNumber(n);
  if (!loaded_)
    windowDidLoad();
  if (QAbstractButton* b = segment_->button(n))
    b->setChecked(true);
  changeChildViewWithSelectedNumber(n);
  window_->show();
  window_->raise();
}

// Uses isHidden rather than isVisible, so the page is found even while the window itself is
// closed; returns -1 before the window is built.
int SettingWindowController::visiblePage() const {
  for (size_t i = 0; i < pages_.size(); ++i)
    if (!pages_[i]->isHidden())
      return static_cast<int>(i);
  return -1;
}
