/*
 * Drives the window that shows one remote desktop: it loads lazily, registers itself in the
 * manager's tables keyed by the controlled number as decimal text, and hands work to file-manager
 * and chat windows. Viewer events and frames may arrive off the main thread. rkvEventNotify defers
 * the frame-size check to the main queue, where showRemoteControlWindow runs, while
 * rkvFrameUpdateNotify either draws into the attached VNCView or, before the view is loaded, keeps
 * the latest whole frame under frameLock_ for windowDidLoad to replay. An end, reject or terminate
 * state stops frames for good through framesEnded_; except after a plain end, it also unregisters
 * the window and closes it.
 */
#include "app/RemoteView/remotecontrolwindowcontroller.h"

#include <algorithm>

#include "app/RemoteView/connectwindowcontroller.h"
#include "app/chatwindowcontroller.h"
#include "app/platform/applog.h"
#include "app/platform/defaults.h"
#include "app/platform/mainqueue.h"
#include "app/sessionrecords.h"
#include "app/userdata.h"
#include "rkcore/src/rkcore/export/rkviewerevents.h"

using rkapp::AppLog;

// Example without fit: a scroll area of 800x600 and a remote screen of 1024x500 give content
// 1024x600, a horizontal scroller and no vertical one; with fit, the content is the scroll size
// and neither scroller shows.
ContentLayout LayoutContent(bool fit, CGSize scroll, int screenWidth, int screenHeight) {
  if (fit)
    return {scroll, false, false};
  ContentLayout l;
  if (static_cast<double>(screenWidth) > scroll.width) {
    l.content = {static_cast<double>(screenWidth), scroll.height};
    l.horizontal = true;
  } else {
    l.content = scroll;
    l.horizontal = false;
  }
  if (static_cast<double>(screenHeight) > scroll.height) {
    l.content.height = screenHeight;
    l.vertical = true;
  } else {
    l.content.height = scroll.height;
    l.vertical = false;
  }
  return l;
}

// The constructor is private, so every controller is owned by a shared_ptr, which shared_from_this
// in OnMain and showRemoteControlWindow requires.
std::shared_ptr<RemoteControlWindowController> RemoteControlWindowController::Create(
    AppManager* manager, RemoteWindowView* view, SessionMenu* menu, WindowFactory* factory) {
  std::shared_ptr<RemoteControlWindowController> c(
      new RemoteControlWindowController(manager, view, menu, factory));
  manager->RegisterRKVEventDelegate(c);
  if (manager->messageParser)
    manager->messageParser->showChatWindowDelegate = c.get();
  return c;
}

RemoteControlWindowController::RemoteControlWindowController(AppManager* manager,
                                                             RemoteWindowView* view,
                                                             SessionMenu* menu,
                                                             WindowFactory* factory)
    : manager_(manager),
      managerAlive_(manager->weak_from_this()),
      view_(view),
      menu_(menu),
      factory_(factory) {}

RemoteControlWindowController::~RemoteControlWindowController() {
  // The manager may be going away itself, with this window in its lists.
  std::shared_ptr<AppManager> manager = managerAlive_.lock();
  if (!manager)
    return;
  // Each hook is cleared only while it still points here, so a newer window that has taken it over
  // keeps it.
  if (manager->presentParser && manager->presentParser->ovradelegate() == this)
    manager->presentParser->setOvradelegate(nullptr);
  if (manager->remoteFileDelegate == this)
    manager->remoteFileDelegate = nullptr;
  if (manager->messageParser && manager->messageParser->showChatWindowDelegate == this)
    manager->messageParser->showChatWindowDelegate = nullptr;
}

void RemoteControlWindowController::OnMain(
    std::function<void(RemoteControlWindowController*)> routine) {
  // The routine holds a strong reference, so the controller lives until every routine queued for
  // it has run.
  rkapp::MainQueue::Get().Async([self = shared_from_this(), routine] { routine(self.get()); });
}

namespace {
std::string Decimal(int n) {
  return std::to_string(n);
}
}  // namespace

void RemoteControlWindowController::EnsureLoaded() {
  if (loaded_)
    return;
  // Set before loading, so a call made while the window loads returns at once instead of loading
  // it twice.
  loaded_ = true;
  view_->loadWindow();
  windowDidLoad();
}

void RemoteControlWindowController::windowDidLoad() {
  initData();
  if (VNCView* v = view_->vncView()) {
    v->setRkvClientID(rkvClientID_);
    v->initRender();
    // The view is attached under frameLock_, so a frame thread either finds it through frameView_
    // or has already held its frame under the same lock; no frame falls between the two.
    std::lock_guard<std::mutex> hold(frameLock_);
    // After an end state no frame may reach the view, so it is left detached and nothing is
    // replayed.
    if (framesEnded_)
      return;
    frameView_ = v;
    uint32_t id = rkvClientID_;
    // A frame held before the id was known is replayed only if it came from this window's client:
    // a frame from client 5 is dropped when rkvClientID_ is 7.
    if (!heldFrame_.empty() && id != 0 && heldFrameClient_ == id)
      v->updateVNCFrameWithBuffer(heldFrame_.data(), static_cast<int>(heldFrame_.size()),
                                  heldFrameWidth_, heldFrameHeight_);
    // Swapping with an empty vector frees the held bytes, which clear() would keep allocated.
    std::vector<uint8_t>().swap(heldFrame_);
  }
}

void RemoteControlWindowController::initData() {
  std::string number = Decimal(controledNumber_);
  view_->setTitle(number + "远程桌面");
  view_->setNumberLabel(number);
  // Stored under the number text, replacing any record already there, including that of another
  // window with the same number.
  auto record = std::make_shared<RemoteManagerData>();
  record->rkvClientID = rkvClientID_;
  record->controledNumber = number;
  record->password = password_;
  manager_->remoteViewData[number] = record;
  manager_->presentParser->setOvradelegate(this);
  // The probe carries the record's random number; reciveOvraPacket picks the record an answer
  // belongs to by comparing randNumber with the answer's probe.
  PresencePacket probe;
  manager_->rkCore()->SendMessage(
      probe.ovraPacketWithIDNumber(controledNumber_, record->createRandNumber()));
}

std::shared_ptr<RemoteManagerData> RemoteControlWindowController::getCurrentRemoteData() {
  std::string label = loaded_ ? view_->numberLabel() : "";
  auto it = manager_->remoteViewData.find(label);
  // The fallback is not stored in remoteViewData, so changes to it are lost; it is what callers
  // get before loading or when the label has no record.
  if (label.empty() || it == manager_->remoteViewData.end())
    return std::make_shared<RemoteManagerData>();  // the empty record
  return it->second;
}

void RemoteControlWindowController::showRemoteControlWindow() {
  EnsureLoaded();
  view_->showWindow();
  shown_ = true;
  currentData_ = getCurrentRemoteData();
  auto self = shared_from_this();
  // Replaces any earlier window of this number in remoteWindows; EndSession later erases the entry
  // only while it still points to this controller.
  manager_->remoteWindows[Decimal(controledNumber_)] = self;
  if (menu_ != nullptr)
    menu_->setCurrentRemoteController(self);
  manager_->remoteControlrkvClientIDs.push_back(rkvClientID_);
  // Queued, so the size and speed settings are applied after this call returns and after any
  // routine queued earlier.
  OnMain([](RemoteControlWindowController* w) { w->showDefaultView(); });
}

void RemoteControlWindowController::showDefaultView() {
  rkapp::Defaults& d = rkapp::Defaults::standardUserDefaults();
  // Without a menu the window always fits; with one, the menu's fit check picks the layout and the
  // stored drawSpeed sets its speed checks.
  if (menu_ != nullptr) {
    if (d.stringForKey("IsFixSize") == "NO")
      menu_->setSizeChecks(false);
    if (menu_->automateFitSizeChecked())
      automateFitSize();
    else
      originalSize();
    menu_->setSpeedChecks(d.stringForKey("drawSpeed"));
  } else {
    automateFitSize();
  }
}

void RemoteControlWindowController::automateFitSize() {
  if (VNCView* v = view_->vncView())
    v->setIsFitSize(true);
  updatecontentViewFrame();
}

void RemoteControlWindowController::originalSize() {
  if (VNCView* v = view_->vncView())
    v->setIsFitSize(false);
  updatecontentViewFrame();
}

void RemoteControlWindowController::updatecontentViewFrame() {
  VNCView* v = view_->vncView();
  if (v == nullptr)
    return;
  CGSize scroll = view_->scrollSize();
  ContentLayout l;
  if (v->isFitSize()) {
    l = LayoutContent(true, scroll, 0, 0);
  } else {
    // The remote screen size is asked for the client of the record under the window's number
    // label, not for rkvClientID_.
    uint32_t id = getCurrentRemoteData()->rkvClientID;
    int h = manager_->rkCore()->rkvGetScreenHeight(id);
    int w = manager_->rkCore()->rkvGetScreenWidth(id);
    l = LayoutContent(false, scroll, w, h);
  }
  view_->setContentSize(l.content);
  view_->setScrollers(l.horizontal, l.vertical);
}

void RemoteControlWindowController::windowDidBecomeKey() {
  currentData_ = getCurrentRemoteData();
  auto it = manager_->remoteWindows.find(currentData_->controledNumber);
  if (it != manager_->remoteWindows.end() && menu_ != nullptr)
    menu_->setCurrentRemoteController(it->second);
  view_->setSessionMenuVisible(true);
}

void RemoteControlWindowController::windowDidResignKey() {
  view_->setSessionMenuVisible(false);
}

bool RemoteControlWindowController::windowShouldClose() {
  if (!shown_) {
    // Never shown: released as it is, without loading it (which would send
    // a probe and replace the record of a shown window of the same number).
    view_->closeWindow();
    return true;
  }
  // Answers false so the window stays open; it closes only when the user confirms, through
  // alertEnded(1) and EndSession.
  view_->askEndSession();
  return false;
}

void RemoteControlWindowController::alertEnded(int code) {
  // 1 is the confirming answer; any other code keeps the session running.
  if (code == 1) {
    EndSession();
    return;
  }
  AppLog("continue the remote session");
}

void RemoteControlWindowController::EndSession() {
  auto record = getCurrentRemoteData();
  if (record->rkvClientID != 0)
    manager_->rkCore()->terminateRemoteControl(record->rkvClientID, 0);
  auto it = manager_->remoteWindows.find(record->controledNumber);
  // Erased only while the entry is this controller, so a newer window of the same number stays
  // registered.
  if (it != manager_->remoteWindows.end() && it->second.get() == this)
    manager_->remoteWindows.erase(it);
  auto& ids = manager_->remoteControlrkvClientIDs;
  // Every occurrence of the id is removed, since showRemoteControlWindow appends it again on each
  // call.
  ids.erase(std::remove(ids.begin(), ids.end(), record->rkvClientID), ids.end());
  view_->closeWindow();
}

void RemoteControlWindowController::SetQuality(int quality) {
  manager_->rkCore()->rkvSetGraphicQuality(getCurrentRemoteData()->rkvClientID, quality);
}

void RemoteControlWindowController::sendCtrlAltDel() {
  if (VNCView* v = view_->vncView())
    v->sendCADKey();
}

void RemoteControlWindowController::popFileManagerView() {
  auto record = getCurrentRemoteData();
  // An open file window for the number is raised instead of starting a second file session.
  auto it = manager_->fileWindowDic.find(record->controledNumber);
  if (it != manager_->fileWindowDic.end()) {
    if (factory_ != nullptr)
      factory_->raiseFileManagerWindow(it->second);
    return;
  }
  view_->showWaiting("正在获取远端文件信息...");
  manager_->fileManagerInRemoteView = true;
  uint32_t id = manager_->rkCore()->initRemoteFileManager(record->controledNumber,
                                                          record->password);
  // From here the file session's answers come to this controller through remoteFileDelegate;
  // fileClientID_ lets cancelFileManager end the session.
  manager_->remoteFileDelegate = this;
  ConnectionManagerData::shareManager()->rkvclientID = id;
  fileClientID_ = id;
}

void RemoteControlWindowController::fileManagerFailed(const std::string& text) {
  fileClientID_ = 0;
  view_->closeWaiting();
  view_->showMessage(text);
}

void RemoteControlWindowController::cancelFileManager() {
  if (fileClientID_ != 0)
    manager_->rkCore()->uninitRemoteFileManager(fileClientID_);
  fileClientID_ = 0;
  manager_->fileManagerInRemoteView = false;
  view_->closeWaiting();
}

void RemoteControlWindowController::popChatView() {
  showChatWindowWithNumber(getCurrentRemoteData()->controledNumber);
}

void RemoteControlWindowController::showChatWindowWithNumber(const std::string& number) {
  if (!number.empty())
    OpenChatWindow(manager_, number);
}

void RemoteControlWindowController::showFileManagerView(const std::string& number) {
  fileClientID_ = 0;
  view_->closeWaiting();
  std::shared_ptr<FileManagerWindowController> window;
  if (factory_ != nullptr)
    window = factory_->createFileManagerWindow(atoi(number.c_str()));
  if (window)
    manager_->fileWindowDic[number] = window;
}

void RemoteControlWindowController::rkvEventNotify(int clientId, int event, int msg,
                                                  int* param0, int* param1) {
  if (event == RKV_EVENT_FRAME_SIZE) {
    // The frame size may come before the connect window has handed this
    // window its id: the id is tested on the main queue, behind that step.
    int width = *param0, height = *param1;
    OnMain([clientId, width, height](RemoteControlWindowController* w) {
      if (static_cast<uint32_t>(clientId) != w->rkvClientID_ || w->rkvClientID_ == 0)
        return;
      AppLog("Get screen size : %dx%d", width, height);
      w->showRemoteControlWindow();
    });
    return;
  }
  // All other events count only for the known session; while rkvClientID_ is still 0 they are
  // dropped.
  if (static_cast<uint32_t>(clientId) != rkvClientID_ || rkvClientID_ == 0)
    return;
  if (event != RKV_EVENT_STATE ||
      (msg != RKV_STATE_ENDED && msg != RKV_STATE_REJECTED && msg != RKV_STATE_TERMINATED))
    return;
  // Cleared first, so a queued frame-size routine and any later event for this client are ignored.
  rkvClientID_ = 0;
  // No more frames reach the view from here on, nor wait for it.
  VNCView* v;
  {
    // After this block framesEnded_ stops rkvFrameUpdateNotify at its locked check and frameView_
    // is null, so no frame thread can reach v while the main queue cleans it up.
    std::lock_guard<std::mutex> hold(frameLock_);
    framesEnded_ = true;
    std::vector<uint8_t>().swap(heldFrame_);
    v = frameView_.exchange(nullptr);
  }
  OnMain([v, msg](RemoteControlWindowController* w) {
    if (v != nullptr) {
      v->uninitRender();
      v->cleanup();
    }
    // A plain end only stops rendering; the window and its registrations stay.
    if (msg == RKV_STATE_ENDED)
      return;
    // Without a loaded label getCurrentRemoteData would give the unstored empty record, so there
    // is nothing to unregister.
    if (w->loaded_ && !w->view_->numberLabel().empty()) {
      auto record = w->getCurrentRemoteData();
      if (record->rkvClientID != 0)
        w->manager_->rkCore()->terminateRemoteControl(record->rkvClientID, 0);
      auto it = w->manager_->remoteWindows.find(record->controledNumber);
      if (it != w->manager_->remoteWindows.end() && it->second.get() == w)
        w->manager_->remoteWindows.erase(it);
      auto& ids = w->manager_->remoteControlrkvClientIDs;
      ids.erase(std::remove(ids.begin(), ids.end(), record->rkvClientID), ids.end());
    }
    w->view_->closeWindow();
  });
}

void RemoteControlWindowController::rkvFrameUpdateNotify(int clientId, void* buf, int size, int,
                                                         int, int width, int height) {
  // Read once. With 0 an attached view draws nothing; without a view the frame goes on to the
  // locked path, where framesEnded_ tells a finished session from one whose id is not known yet.
  uint32_t id = rkvClientID_;
  if (id != 0 && static_cast<uint32_t>(clientId) != id)
    return;
  if (VNCView* v = frameView_.load()) {
    if (id != 0)
      v->updateVNCFrameWithBuffer(buf, size, width, height);
    return;
  }
  // The view is not loaded yet (it loads on the main queue once the frame
  // size is in), or the query has not returned the id yet: keep the latest
  // frame for it.
  std::lock_guard<std::mutex> hold(frameLock_);
  if (framesEnded_)
    return;
  // Checked again under the lock because windowDidLoad may have attached the view since the
  // unlocked load above.
  if (VNCView* v = frameView_.load()) {  // loaded meanwhile
    if (rkvClientID_ != 0 && static_cast<uint32_t>(clientId) == rkvClientID_)
      v->updateVNCFrameWithBuffer(buf, size, width, height);
    return;
  }
  if (!VNCView::IsWholeFrame(buf, size, width, height))
    return;  // the view refuses it too
  const uint8_t* bytes = static_cast<const uint8_t*>(buf);
  // Only the latest frame is kept: each replaces the last with exactly width*height*3 bytes, so a
  // 1024x768 frame keeps 2,359,296.
  heldFrame_.assign(bytes, bytes + static_cast<size_t>(width) * height * 3);
  heldFrameClient_ = static_cast<uint32_t>(clientId);
  heldFrameWidth_ = width;
  heldFrameHeight_ = height;
}

void RemoteControlWindowController::reciveOvraPacket(std::shared_ptr<PresencePacket> packet) {
  if (!packet)
    return;
  // Every record whose non-empty randNumber equals the probe is updated, whichever window made it.
  for (auto& entry : manager_->remoteViewData) {
    auto& record = entry.second;
    if (record->randNumber.empty() || record->randNumber != packet->ovra_probe)
      continue;
    record->partnerName = packet->item_name;
    record->wholeId = packet->item_jid;
    // The title of the record's own window, not necessarily this one.
    std::string title = "远程桌面－" + packet->item_name + "(" + record->controledNumber + ")";
    auto w = manager_->remoteWindows.find(record->controledNumber);
    // Before this window is shown it is not in remoteWindows, so its own title is set directly
    // when the numbers agree.
    if (w != manager_->remoteWindows.end())
      w->second->view()->setTitle(title);
    else if (record->controledNumber == Decimal(controledNumber_))
      view_->setTitle(title);
    UserData::addHistory(record->controledNumber, packet->item_name);
    // A chat line typed before this answer waits for the address.
    auto chat = manager_->chatWindows.find(record->controledNumber);
    if (chat != manager_->chatWindows.end() && chat->second)
      chat->second->addressKnown();
  }
}
