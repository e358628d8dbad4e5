#pragma once

// The presence probe in the service's "ovra:probe" namespace: asks the
// service which resources of an account are online and picks the first full
// JID whose resource runs the product's client ("rk_" or "lup_"). An IQ
// request of the XmppIqTaskManager with a presence in place of an iq: 3000 ms
// time-out, deleted by the manager after it completed or timed out, so
// callers finish with it inside their slot. Login thread only.

#include <list>
#include <string>

#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "talk/xmllite/qname.h"

namespace buzz {

extern const char NS_RS_INFO[];  // "ovra:probe"
extern const StaticQName QN_RS_USER_PARAM_P;  // u
extern const StaticQName QN_RS_ITEMS;         // items
extern const StaticQName QN_RS_ITEM;          // item
extern const StaticQName QN_RS_TYPE;          // "type"
extern const StaticQName QN_RS_JID;           // "jid"
extern const StaticQName QN_RS_NAME;          // "name"
extern const StaticQName QN_RS_APP_TYPE;      // "app_type"
extern const StaticQName QN_RS_APP_VER;       // "app_ver"

class ProbeQueryTask : public XmppIqTask {
 public:
  struct rkJIDItem {
    std::string jid;
    std::string app_ver;
    std::string app_type;
  };

  // target: the bare or full JID text the probe goes to.
  ProbeQueryTask(XmppIqTaskManager* manager, const char* target);
  ~ProbeQueryTask() override;

  XmlElement* QuerySendStanza() override;
  bool IsMyResponse(const XmlElement* stanza) override;
  void OnIqResponse(const XmlElement* stanza) override;

  // The first item, in arrival order, that is a full JID with a resource
  // beginning "rk_" or "lup_", exactly as it arrived; empty when none.
  std::string GetRKJID();
  // The same; when found, app_ver and app_type receive that item's values.
  std::string GetRKJID(std::string& app_ver, std::string& app_type);

  const std::list<rkJIDItem>& items() const { return items_; }

 private:
  const rkJIDItem* FindRKItem() const;

  std::string target_;
  std::list<rkJIDItem> items_;
};

}  // namespace buzz
