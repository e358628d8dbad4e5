/*
 * Runs one presence probe: QuerySendStanza sends a presence of type probe to target_ with the task
 * id in a `u` element, IsMyResponse picks out the answer, and OnIqResponse copies each item's jid,
 * app_ver and app_type into items_. The GetRKJID overloads then scan items_ through FindRKItem, so
 * before a response has been handled both return empty.
 */
#include "rkcore/src/rkcore/jni/src/probequerytask.h"

#include "talk/base/logging.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jid.h"

namespace buzz {

const char NS_RS_INFO[] = "ovra:probe";
const StaticQName QN_RS_USER_PARAM_P = {NS_RS_INFO, "u"};
const StaticQName QN_RS_ITEMS = {NS_RS_INFO, "items"};
const StaticQName QN_RS_ITEM = {NS_RS_INFO, "item"};
const StaticQName QN_RS_TYPE = {"", "type"};
const StaticQName QN_RS_JID = {"", "jid"};
const StaticQName QN_RS_NAME = {"", "name"};
const StaticQName QN_RS_APP_TYPE = {"", "app_type"};
const StaticQName QN_RS_APP_VER = {"", "app_ver"};

ProbeQueryTask::ProbeQueryTask(XmppIqTaskManager* manager, const char* target)
    : XmppIqTask(manager), target_(target != nullptr ? target : "") {
  // Asks the manager to time the task out; the header gives 3000 as milliseconds.
  timeout_check_ = true;
  timeout_interval_ = 3000;
}

ProbeQueryTask::~ProbeQueryTask() {}

XmlElement* ProbeQueryTask::QuerySendStanza() {
  XmlElement* presence = new XmlElement(QN_PRESENCE);
  presence->AddAttr(QN_TO, target_);
  presence->AddAttr(QN_TYPE, "probe");
  XmlElement* u = new XmlElement(QN_RS_USER_PARAM_P, true);
  u->SetBodyText(id_);
  presence->AddElement(u);
  LOG(LS_VERBOSE) << "ProbeQueryTask: " << presence->Str();
  return presence;
}

bool ProbeQueryTask::IsMyResponse(const XmlElement* stanza) {
  if (stanza == nullptr || stanza->Name() != QN_PRESENCE)
    return false;
  const std::string& type = stanza->Attr(QN_TYPE);
  // A presence of any other type is accepted when it carries an items element, with no id check.
  if (type != "probe")
    return stanza->FirstNamed(QN_RS_ITEMS) != nullptr;
  // A probe presence counts only when its `u` text equals the id this task sent in
  // QuerySendStanza.
  const XmlElement* u = stanza->FirstNamed(QN_RS_USER_PARAM_P);
  return u != nullptr && u->BodyText() == id_;
}

void ProbeQueryTask::OnIqResponse(const XmlElement* stanza) {
  const XmlElement* items = stanza->FirstNamed(QN_RS_ITEMS);
  if (items == nullptr)
    return;
  // Copying stops at the first item without a jid attribute: for items A, B (no jid), C only A is
  // kept.
  for (const XmlElement* item = items->FirstNamed(QN_RS_ITEM);
       item != nullptr && item->HasAttr(QN_JID);
       item = item->NextNamed(QN_RS_ITEM)) {
    // Absent app_ver or app_type attributes are stored as empty strings; a second response appends
    // to the same list.
    items_.push_back(rkJIDItem{item->Attr(QN_JID), item->Attr(QN_RS_APP_VER),
                               item->Attr(QN_RS_APP_TYPE)});
  }
}

const ProbeQueryTask::rkJIDItem* ProbeQueryTask::FindRKItem() const {
  for (const rkJIDItem& item : items_) {
    Jid jid(item.jid);
    if (!jid.IsFull())
      continue;
    const std::string& resource = jid.resource();
    // Prefixes are case-sensitive: resource "rk_pc" matches, "RK_pc" and "rk" do not; a resource
    // shorter than the prefix just compares unequal.
    if (resource.compare(0, 3, "rk_") == 0 ||
        resource.compare(0, 4, "lup_") == 0)
      return &item;
  }
  return nullptr;
}

std::string ProbeQueryTask::GetRKJID() {
  const rkJIDItem* item = FindRKItem();
  return item != nullptr ? item->jid : std::string();
}

std::string ProbeQueryTask::GetRKJID(std::string& app_ver,
                                     std::string& app_type) {
  const rkJIDItem* item = FindRKItem();
  // With no match, app_ver and app_type keep whatever the caller put in them.
  if (item == nullptr)
    return std::string();
  app_ver = item->app_ver;
  app_type = item->app_type;
  return item->jid;
}

}  // namespace buzz
