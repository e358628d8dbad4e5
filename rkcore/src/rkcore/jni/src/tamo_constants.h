/*
 * Declares, for every file that builds or parses the service's stanzas, the names
 * tamo_constants.cc defines; the values live only there and in the unit test's table.
 */
#pragma once

// The service's own XMPP extension names: four namespaces and the qualified
// names of their elements and attributes. Constant data built by the
// compiler; nothing is constructed at start-up. A name with the empty
// namespace is an attribute (or an element without namespace). Names are
// case-sensitive: QN_TYPE ("type") and QN_Type ("Type") differ.

#include "talk/xmllite/qname.h"

namespace tamo {

// The arrays are declared without a bound, so other files cannot take sizeof of them; use strlen
// or a std::string instead.
extern const char NS_FILETRANS[];  // "rks:tamo:filetrans"
extern const char NS_OVRA_VNC[];   // the remote-desktop namespace URI
extern const char NS_RK_FILE[];    // "rk:file"
extern const char NS_FILE_SHARE[]; // "ovra:files:share"

// tamo::QN_ID and tamo::QN_TYPE are spelt like buzz::QN_ID and buzz::QN_TYPE from
// talk/xmpp/constants.h. Code inside namespace buzz gets buzz's names when it leaves them
// unqualified, so write the tamo:: prefix, as the task files do for QN_ACT and QN_RET.
extern const buzz::StaticQName QN_ID;
extern const buzz::StaticQName QN_ACT;
extern const buzz::StaticQName QN_RET;
extern const buzz::StaticQName QN_TYPE;
extern const buzz::StaticQName QN_Type;
extern const buzz::StaticQName QN_ENTRY;
extern const buzz::StaticQName QN_CMD;
extern const buzz::StaticQName QN_AUTHOPWD;
extern const buzz::StaticQName QN_TRADEID;
extern const buzz::StaticQName QN_PATH;
extern const buzz::StaticQName QN_SIZE;
extern const buzz::StaticQName QN_OBJS;
extern const buzz::StaticQName QN_CTM;
extern const buzz::StaticQName QN_MTM;
extern const buzz::StaticQName QN_ENABLE;
extern const buzz::StaticQName QN_INDEX;
extern const buzz::StaticQName QN_TOTAL;
extern const buzz::StaticQName QN_SUBINDEX;
extern const buzz::StaticQName QN_SUBTOTAL;
extern const buzz::StaticQName QN_FAUTH;
extern const buzz::StaticQName QN_FREMOTE;
extern const buzz::StaticQName QN_AUTHLIST;
extern const buzz::StaticQName QN_AUTHACTION;
extern const buzz::StaticQName QN_RETURNVALUE;
extern const buzz::StaticQName QN_REMOTEFILES;
extern const buzz::StaticQName QN_FILEPATH;
extern const buzz::StaticQName QN_TOKEN;
// From here on every name has a namespace, except for the four namespace-less attributes in the
// remote-desktop group.
extern const buzz::StaticQName QN_FILETRANS;
extern const buzz::StaticQName QN_FILETRANS_VER;
extern const buzz::StaticQName QN_FILETRANS_ACT;
extern const buzz::StaticQName QN_FILETRANS_SRC;
extern const buzz::StaticQName QN_FILETRANS_DEST;
extern const buzz::StaticQName QN_FILETRANS_SIZE;
extern const buzz::StaticQName QN_FILETRANS_TOKEN;
extern const buzz::StaticQName QN_FILETRANS_REASON;
extern const buzz::StaticQName QN_VNC_DESCRIPTION;
extern const buzz::StaticQName QN_VNC_INITOR;
extern const buzz::StaticQName QN_VNC_PWD;
extern const buzz::StaticQName QN_VNC_EXTEND;
// QN_VNC_VALUE, QN_VNC_ER_CODE, QN_VNC_REASON and QN_VNC_EXT have the empty namespace despite
// their prefix.
extern const buzz::StaticQName QN_VNC_VALUE;
extern const buzz::StaticQName QN_VNC_ERROR;
extern const buzz::StaticQName QN_VNC_ER_CODE;
extern const buzz::StaticQName QN_VNC_REASON;
// The attribute "extend", distinct from the element QN_VNC_EXTEND.
extern const buzz::StaticQName QN_VNC_EXT;
extern const buzz::StaticQName QN_VNC_MSG;
extern const buzz::StaticQName QN_RK_FILE_RK;
extern const buzz::StaticQName QN_RK_FILE_NAME;
extern const buzz::StaticQName QN_RK_FILE_SRC;
extern const buzz::StaticQName QN_RK_FILE_DEST;
extern const buzz::StaticQName QN_RK_FILE_SIZE;
extern const buzz::StaticQName QN_RK_FILE_MD5;
extern const buzz::StaticQName QN_RK_FILE_TOKEN;
extern const buzz::StaticQName QN_RK_FILE_ACT;
extern const buzz::StaticQName QN_RK_FILE_KEY;
// These have the same local parts as the namespace-less QN_FAUTH to QN_RETURNVALUE, but are
// distinct names.
extern const buzz::StaticQName QN_FILE_SHARE_QUERY;
extern const buzz::StaticQName QN_FILE_SHARE_U;
extern const buzz::StaticQName QN_FILE_SHARE_D;
extern const buzz::StaticQName QN_FILE_SHARE_FAUTH;
extern const buzz::StaticQName QN_FILE_SHARE_FREMOTE;
extern const buzz::StaticQName QN_FILE_SHARE_AUTHLIST;
extern const buzz::StaticQName QN_FILE_SHARE_AUTHACTION;
extern const buzz::StaticQName QN_FILE_SHARE_RETURNVALUE;
// The last of 63 declarations. The unit test counts 63 rows and 63 distinct pairs, so a new name
// needs a row and both counts raised.
extern const buzz::StaticQName QN_FILE_SHARE_PAGE;

}  // namespace tamo
