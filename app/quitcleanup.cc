/*
 * Closes chat windows only if any exist and a routine was given, releases each session id, then
 * logs out.
 */
#include "app/quitcleanup.h"

#include "app/appmanager.h"

void QuitCleanUp(AppManager* manager, const std::function<void()>& closeChatWindows) {
  if (manager == nullptr || manager->rkCore() == nullptr)
    return;
  if (!manager->chatWindows.empty() && closeChatWindows)
    closeChatWindows();
  for (uint32_t id : manager->remoteControlrkvClientIDs)
    manager->rkCore()->terminateRemoteControl(id, 0);
  for (uint32_t id : manager->rkvsFileIDs)
    manager->rkCore()->uninitRemoteFileManager(id);
  manager->rkCore()->logout();
}
