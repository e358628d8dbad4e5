/*
 * NamespaceIQFilter claims any iq with a direct child in its namespace for as long as it is
 * registered in g_rkIQFilter. ClaimTunnelByRoot declines an incoming tunnel whose description
 * parses to one given root element.
 */
#include "rkcore/src/rkcore/jni/src/p2p/namespaceiqfilter.h"

#include <memory>

#include "talk/base/logging.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"

NamespaceIQFilter::NamespaceIQFilter(const char* ns) : ns_(ns) {
  g_rkIQFilter.RegisterFilter(this);
}

NamespaceIQFilter::~NamespaceIQFilter() { g_rkIQFilter.UnregisterFilter(this); }

bool NamespaceIQFilter::Filter(const buzz::XmlElement* stanza) {
  if (ns_.empty())
    return false;
  // Only direct children are checked, so a matching element deeper in the stanza is not claimed.
  for (const buzz::XmlElement* child = stanza->FirstElement(); child != nullptr;
       child = child->NextElement()) {
    if (child->Name().Namespace() == ns_) {
      LOG(LS_INFO) << "IQ for " << ns_ << " taken: " << stanza->Str();
      return true;
    }
  }
  return false;
}

bool ClaimTunnelByRoot(cricket::TunnelSessionClient* client,
                       const std::string& description, const char* ns,
                       const char* name, cricket::Session* session) {
  std::unique_ptr<buzz::XmlElement> root(buzz::XmlElement::ForStr(description));
  // Unparsable text, or a root with another name or namespace, is left for other handlers. A null
  // client or session still counts as claimed, only without the decline.
  if (root == nullptr || root->Name() != buzz::QName(ns, name))
    return false;
  LOG(LS_INFO) << "tunnel for " << ns << " declined: not served here";
  if (client != nullptr && session != nullptr)
    client->DeclineTunnel(session);
  return true;
}
