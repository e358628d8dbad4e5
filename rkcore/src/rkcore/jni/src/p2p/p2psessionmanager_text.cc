// The hub's description texts: peer JIDs, the forms of a viewer's code, the
// viewer's parameter list and the reject reason. No state.


#include <list>

#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/xmpp/jid.h"

std::string P2PSessionManager::CompletePeerJid(const std::string& uid,
                                               const std::string& domain) {
  std::string text = buzz::Jid(uid).Str();
  if (text.find('@') == std::string::npos)
    text += "@" + domain;
  return text;
}

std::string P2PSessionManager::ViewerCodeForm(const std::string& code) {
  bool marked = !code.empty() && code[0] == '!';
  std::string form = code;
  // A code in clear never travels: anything but a digest (32 characters) or
  // an already marked digest is hashed first.
  if (code.size() < 32 || (code.size() > 32 && !marked))
    form = MD5_32(code);
  if (!form.empty() && form[0] == '!')
    return form;
  return "!" + form + "!";
}

std::string P2PSessionManager::UnauthorizedReason() {
  return std::string("error xmlns=\"") + tamo::NS_OVRA_VNC +
         "\" extend=\"\" errorcode=\"0\" reason=\"unauthorized\"";
}

void P2PSessionManager::ParseViewerParams(const std::string& params,
                                          std::string* pwd,
                                          std::string* type) {
  std::list<std::string> list;
  GetStringList(params.c_str(), list, ";", true);
  pwd->clear();
  type->clear();
  GetParamValue(list, "pwd", *pwd);
  GetParamValue(list, "type", *type);
}

std::string P2PSessionManager::NormalizeRequestCode(const std::string& pwd) {
  if (pwd.empty())
    return pwd;
  if (pwd[0] != '!')
    return MD5_32(pwd);
  if (pwd.size() == 34)
    return pwd.substr(1, 32);
  return pwd;
}

std::string P2PSessionManager::Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f)
      out += c;
  }
  return out;
}

