/*
 * Builds the main window's content as one vertical stack: the editable number box, two radio
 * buttons in one exclusive group (remote control id 0, file manager id 1), the connect button, the
 * hidden sign-in failure label, and a bottom row with the web page button on the left and the
 * introduction button on the right. The number box rows come from UserData's stored history,
 * filled by the constructor and rebuilt by refillServerNumbers.
 */
#include "app/ui/mainviewcontroller.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/platform/applog.h"
#include "app/platform/deployment.h"
#include "app/ui/customcontrols.h"
#include "app/userdata.h"

MainViewController::MainViewController() : view_(new QWidget()) {
  auto* layout = new QVBoxLayout(view_);
  auto* title = new QLabel("输入对方的帐号", view_);
  serverNumber = new QComboBox(view_);
  serverNumber->setEditable(true);
  // NoInsert keeps Enter from adding the typed text as a new row, so the rows only ever come from
  // the stored history.
  serverNumber->setInsertPolicy(QComboBox::NoInsert);
  serverNumber->setMinimumWidth(260);
  servers = new QButtonGroup(view_);
  auto* remote = new QRadioButton("远程控制", view_);
  auto* files = new QRadioButton("文件管理", view_);
  servers->addButton(remote, 0);
  servers->addButton(files, 1);
  remote->setChecked(true);
  auto* modes = new QHBoxLayout();
  modes->addWidget(remote);
  modes->addWidget(files);
  connectButton = new QPushButton("连接", view_);
  // Starts disabled; nothing in this file enables it.
  connectButton->setEnabled(false);
  goNetButton = new QPushButton("访问官网", view_);
  goNetButton->setFlat(true);
  connectPeopleButton = new CustomButton("产品介绍", view_);
  loginFailedLabel = new QLabel("登录失败，请检查网络", view_);
  loginFailedLabel->setStyleSheet("color: red;");
  loginFailedLabel->hide();
  layout->addWidget(title);
  layout->addWidget(serverNumber);
  layout->addLayout(modes);
  layout->addWidget(connectButton);
  layout->addWidget(loginFailedLabel);
  layout->addStretch(1);
  auto* links = new QHBoxLayout();
  links->addWidget(goNetButton);
  links->addStretch(1);
  links->addWidget(connectPeopleButton);
  layout->addLayout(links);
  QObject::connect(goNetButton, &QPushButton::clicked, [this] { goToNet(); });
  showDefaultView();
}

void MainViewController::showDefaultView() {
  for (const std::string& row : UserData::serverAddressAndName())
    serverNumber->addItem(QString::fromStdString(row));
  // Index -1 selects no row, so the box opens with empty text instead of the first history entry.
  serverNumber->setCurrentIndex(-1);
}

void MainViewController::refillServerNumbers() {
  QString text = serverNumber->currentText();
  // Blocking signals hides the clear, the refill and the text restore from anything connected to
  // the box, so they see no change in index or text.
  serverNumber->blockSignals(true);
  serverNumber->clear();
  for (const std::string& row : UserData::serverAddressAndName())
    serverNumber->addItem(QString::fromStdString(row));
  serverNumber->setCurrentIndex(-1);
  serverNumber->setEditText(text);
  serverNumber->blockSignals(false);
}

void MainViewController::goToNet() {
  rkapp::AppLog("去官网");
  QDesktopServices::openUrl(QUrl(QString::fromStdString(rkapp::WebPage())));
}
