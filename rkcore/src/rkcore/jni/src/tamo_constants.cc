/*
 * Defines the namespace strings and qualified names declared in tamo_constants.h. Each StaticQName
 * is a plain {namespace, local part} pair; an empty namespace marks a name used as an attribute or
 * a namespace-less element. The unit test's table repeats every value here, so changing a name
 * means changing its row there too.
 */
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"

namespace tamo {

const char NS_FILETRANS[] = "rks:tamo:filetrans";
// Both peers of a remote-control session must use this same value.
const char NS_OVRA_VNC[] = "http://www.rokva.com/session/rdc";
const char NS_RK_FILE[] = "rk:file";
const char NS_FILE_SHARE[] = "ovra:files:share";

// Namespace-less names from here to QN_TOKEN; matching is exact and case-sensitive.
const buzz::StaticQName QN_ID = {"", "id"};
const buzz::StaticQName QN_ACT = {"", "act"};
const buzz::StaticQName QN_RET = {"", "ret"};
const buzz::StaticQName QN_TYPE = {"", "type"};
// Differs from QN_TYPE only in case: an attribute written as "type" is not found through this
// name.
const buzz::StaticQName QN_Type = {"", "Type"};
const buzz::StaticQName QN_ENTRY = {"", "entry"};
const buzz::StaticQName QN_CMD = {"", "Cmd"};
const buzz::StaticQName QN_AUTHOPWD = {"", "AuthoPWD"};
const buzz::StaticQName QN_TRADEID = {"", "TradeId"};
const buzz::StaticQName QN_PATH = {"", "path"};
const buzz::StaticQName QN_SIZE = {"", "size"};
const buzz::StaticQName QN_OBJS = {"", "objs"};
const buzz::StaticQName QN_CTM = {"", "ctm"};
const buzz::StaticQName QN_MTM = {"", "mtm"};
const buzz::StaticQName QN_ENABLE = {"", "Enable"};
const buzz::StaticQName QN_INDEX = {"", "index"};
const buzz::StaticQName QN_TOTAL = {"", "total"};
const buzz::StaticQName QN_SUBINDEX = {"", "subindex"};
const buzz::StaticQName QN_SUBTOTAL = {"", "subtotal"};
const buzz::StaticQName QN_FAUTH = {"", "FAuth"};
const buzz::StaticQName QN_FREMOTE = {"", "FRemote"};
const buzz::StaticQName QN_AUTHLIST = {"", "AuthList"};
const buzz::StaticQName QN_AUTHACTION = {"", "AuthAction"};
const buzz::StaticQName QN_RETURNVALUE = {"", "ReturnValue"};
const buzz::StaticQName QN_REMOTEFILES = {"", "RemoteFiles"};
const buzz::StaticQName QN_FILEPATH = {"", "FilePath"};
const buzz::StaticQName QN_TOKEN = {"", "token"};
// Elements of the filetrans namespace.
const buzz::StaticQName QN_FILETRANS = {NS_FILETRANS, "filetrans"};
const buzz::StaticQName QN_FILETRANS_VER = {NS_FILETRANS, "version"};
const buzz::StaticQName QN_FILETRANS_ACT = {NS_FILETRANS, "act"};
const buzz::StaticQName QN_FILETRANS_SRC = {NS_FILETRANS, "src"};
const buzz::StaticQName QN_FILETRANS_DEST = {NS_FILETRANS, "dest"};
const buzz::StaticQName QN_FILETRANS_SIZE = {NS_FILETRANS, "size"};
const buzz::StaticQName QN_FILETRANS_TOKEN = {NS_FILETRANS, "token"};
const buzz::StaticQName QN_FILETRANS_REASON = {NS_FILETRANS, "reason"};
// The remote-desktop group mixes elements in NS_OVRA_VNC with the namespace-less attributes value,
// errorcode, reason and extend.
const buzz::StaticQName QN_VNC_DESCRIPTION = {NS_OVRA_VNC, "description"};
const buzz::StaticQName QN_VNC_INITOR = {NS_OVRA_VNC, "initor"};
const buzz::StaticQName QN_VNC_PWD = {NS_OVRA_VNC, "pwd"};
const buzz::StaticQName QN_VNC_EXTEND = {NS_OVRA_VNC, "extend"};
const buzz::StaticQName QN_VNC_VALUE = {"", "value"};
const buzz::StaticQName QN_VNC_ERROR = {NS_OVRA_VNC, "error"};
const buzz::StaticQName QN_VNC_ER_CODE = {"", "errorcode"};
const buzz::StaticQName QN_VNC_REASON = {"", "reason"};
// Shares the local part "extend" with QN_VNC_EXTEND but not its namespace, so the attribute and
// the element never match each other in a look-up.
const buzz::StaticQName QN_VNC_EXT = {"", "extend"};
const buzz::StaticQName QN_VNC_MSG = {NS_OVRA_VNC, "vncmsg"};
const buzz::StaticQName QN_RK_FILE_RK = {NS_RK_FILE, "rk"};
const buzz::StaticQName QN_RK_FILE_NAME = {NS_RK_FILE, "name"};
const buzz::StaticQName QN_RK_FILE_SRC = {NS_RK_FILE, "src"};
const buzz::StaticQName QN_RK_FILE_DEST = {NS_RK_FILE, "dest"};
const buzz::StaticQName QN_RK_FILE_SIZE = {NS_RK_FILE, "size"};
const buzz::StaticQName QN_RK_FILE_MD5 = {NS_RK_FILE, "md5"};
const buzz::StaticQName QN_RK_FILE_TOKEN = {NS_RK_FILE, "token"};
const buzz::StaticQName QN_RK_FILE_ACT = {NS_RK_FILE, "act"};
const buzz::StaticQName QN_RK_FILE_KEY = {NS_RK_FILE, "key"};
// The file-share elements reuse local parts of the namespace-less names above (FAuth, FRemote,
// AuthList, AuthAction, ReturnValue), but in NS_FILE_SHARE, so they are distinct names.
const buzz::StaticQName QN_FILE_SHARE_QUERY = {NS_FILE_SHARE, "query"};
const buzz::StaticQName QN_FILE_SHARE_U = {NS_FILE_SHARE, "u"};
// A single capital letter; "d" would be a different name.
const buzz::StaticQName QN_FILE_SHARE_D = {NS_FILE_SHARE, "D"};
const buzz::StaticQName QN_FILE_SHARE_FAUTH = {NS_FILE_SHARE, "FAuth"};
const buzz::StaticQName QN_FILE_SHARE_FREMOTE = {NS_FILE_SHARE, "FRemote"};
const buzz::StaticQName QN_FILE_SHARE_AUTHLIST = {NS_FILE_SHARE, "AuthList"};
const buzz::StaticQName QN_FILE_SHARE_AUTHACTION = {NS_FILE_SHARE, "AuthAction"};
const buzz::StaticQName QN_FILE_SHARE_RETURNVALUE = {NS_FILE_SHARE, "ReturnValue"};
// The last of the 63 names the unit test counts.
const buzz::StaticQName QN_FILE_SHARE_PAGE = {NS_FILE_SHARE, "page"};

}  // namespace tamo
