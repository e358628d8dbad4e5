// The service's namespace table: every constant's value, and that names
// differing only in namespace or letter case are different names.

#include "rkcore/src/rkcore/jni/src/tamo_constants.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "talk/xmllite/xmlelement.h"

namespace {

// The expected namespace for names that have none; EXPECT_EQ compares it with the std::string
// namespace by content.
const char kNone[] = "";

// Holds a reference so that each row checks the constant as linked from tamo_constants.cc, next to
// the values expected for it.
struct Row {
  const buzz::StaticQName& name;
  const char* ns;
  const char* local;
};

}  // namespace

// Three namespaces are checked by full value; the remote-desktop one only by its start and end.
TEST(TamoConstants, Namespaces) {
  EXPECT_STREQ("rks:tamo:filetrans", tamo::NS_FILETRANS);
  EXPECT_STREQ("rk:file", tamo::NS_RK_FILE);
  EXPECT_STREQ("ovra:files:share", tamo::NS_FILE_SHARE);
  std::string vnc = tamo::NS_OVRA_VNC;
  EXPECT_EQ(0u, vnc.find("http://"));
  // size minus 12 is where the 12-character "/session/rdc" starts when it ends the string: for a
  // 40-character value, rfind must return 28.
  EXPECT_EQ(vnc.size() - 12, vnc.rfind("/session/rdc"));
}

TEST(TamoConstants, Table) {
  // These are literals rather than the tamo constants, so a changed namespace fails the table; vnc
  // is the constant because only its shape is fixed above.
  const char* ft = "rks:tamo:filetrans";
  const char* vnc = tamo::NS_OVRA_VNC;
  const char* rf = "rk:file";
  const char* fs = "ovra:files:share";
  const Row rows[] = {
      {tamo::QN_ID, kNone, "id"}, {tamo::QN_ACT, kNone, "act"},
      {tamo::QN_RET, kNone, "ret"}, {tamo::QN_TYPE, kNone, "type"},
      {tamo::QN_Type, kNone, "Type"}, {tamo::QN_ENTRY, kNone, "entry"},
      {tamo::QN_CMD, kNone, "Cmd"}, {tamo::QN_AUTHOPWD, kNone, "AuthoPWD"},
      {tamo::QN_TRADEID, kNone, "TradeId"}, {tamo::QN_PATH, kNone, "path"},
      {tamo::QN_SIZE, kNone, "size"}, {tamo::QN_OBJS, kNone, "objs"},
      {tamo::QN_CTM, kNone, "ctm"}, {tamo::QN_MTM, kNone, "mtm"},
      {tamo::QN_ENABLE, kNone, "Enable"}, {tamo::QN_INDEX, kNone, "index"},
      {tamo::QN_TOTAL, kNone, "total"}, {tamo::QN_SUBINDEX, kNone, "subindex"},
      {tamo::QN_SUBTOTAL, kNone, "subtotal"}, {tamo::QN_FAUTH, kNone, "FAuth"},
      {tamo::QN_FREMOTE, kNone, "FRemote"}, {tamo::QN_AUTHLIST, kNone, "AuthList"},
      {tamo::QN_AUTHACTION, kNone, "AuthAction"},
      {tamo::QN_RETURNVALUE, kNone, "ReturnValue"},
      {tamo::QN_REMOTEFILES, kNone, "RemoteFiles"},
      {tamo::QN_FILEPATH, kNone, "FilePath"}, {tamo::QN_TOKEN, kNone, "token"},
      {tamo::QN_FILETRANS, ft, "filetrans"}, {tamo::QN_FILETRANS_VER, ft, "version"},
      {tamo::QN_FILETRANS_ACT, ft, "act"}, {tamo::QN_FILETRANS_SRC, ft, "src"},
      {tamo::QN_FILETRANS_DEST, ft, "dest"}, {tamo::QN_FILETRANS_SIZE, ft, "size"},
      {tamo::QN_FILETRANS_TOKEN, ft, "token"},
      {tamo::QN_FILETRANS_REASON, ft, "reason"},
      {tamo::QN_VNC_DESCRIPTION, vnc, "description"},
      {tamo::QN_VNC_INITOR, vnc, "initor"}, {tamo::QN_VNC_PWD, vnc, "pwd"},
      {tamo::QN_VNC_EXTEND, vnc, "extend"}, {tamo::QN_VNC_VALUE, kNone, "value"},
      {tamo::QN_VNC_ERROR, vnc, "error"}, {tamo::QN_VNC_ER_CODE, kNone, "errorcode"},
      {tamo::QN_VNC_REASON, kNone, "reason"}, {tamo::QN_VNC_EXT, kNone, "extend"},
      {tamo::QN_VNC_MSG, vnc, "vncmsg"}, {tamo::QN_RK_FILE_RK, rf, "rk"},
      {tamo::QN_RK_FILE_NAME, rf, "name"}, {tamo::QN_RK_FILE_SRC, rf, "src"},
      {tamo::QN_RK_FILE_DEST, rf, "dest"}, {tamo::QN_RK_FILE_SIZE, rf, "size"},
      {tamo::QN_RK_FILE_MD5, rf, "md5"}, {tamo::QN_RK_FILE_TOKEN, rf, "token"},
      {tamo::QN_RK_FILE_ACT, rf, "act"}, {tamo::QN_RK_FILE_KEY, rf, "key"},
      {tamo::QN_FILE_SHARE_QUERY, fs, "query"}, {tamo::QN_FILE_SHARE_U, fs, "u"},
      {tamo::QN_FILE_SHARE_D, fs, "D"}, {tamo::QN_FILE_SHARE_FAUTH, fs, "FAuth"},
      {tamo::QN_FILE_SHARE_FREMOTE, fs, "FRemote"},
      {tamo::QN_FILE_SHARE_AUTHLIST, fs, "AuthList"},
      {tamo::QN_FILE_SHARE_AUTHACTION, fs, "AuthAction"},
      {tamo::QN_FILE_SHARE_RETURNVALUE, fs, "ReturnValue"},
      {tamo::QN_FILE_SHARE_PAGE, fs, "page"},
  };
  // Counts the table itself, which must match the 63 declarations in the header.
  EXPECT_EQ(63u, sizeof(rows) / sizeof(rows[0]));
  // Equal pairs collapse in the set, so 63 entries afterwards means no two constants share both
  // namespace and local part.
  std::set<std::pair<std::string, std::string>> distinct;
  for (const Row& r : rows) {
    buzz::QName q(r.name);
    // The streamed local part labels which row failed.
    EXPECT_EQ(r.ns, q.Namespace()) << r.local;
    EXPECT_EQ(r.local, q.LocalPart()) << r.local;
    distinct.insert({q.Namespace(), q.LocalPart()});
  }
  EXPECT_EQ(63u, distinct.size());
}

// Names that share a local part but not a namespace, or differ in case, never
// match one another in a look-up.
TEST(TamoConstants, DistinctNamesDoNotMatch) {
  // Same local part "extend", different namespace.
  EXPECT_FALSE(buzz::QName(tamo::QN_VNC_EXT) == tamo::QN_VNC_EXTEND);
  // An attribute name against a filetrans element named act.
  EXPECT_FALSE(buzz::QName(tamo::QN_ACT) == tamo::QN_FILETRANS_ACT);
  EXPECT_FALSE(buzz::QName(tamo::QN_TYPE) == tamo::QN_Type);

  // unique_ptr frees the element and, with it, the child added below.
  std::unique_ptr<buzz::XmlElement> offer(new buzz::XmlElement(tamo::QN_RK_FILE_RK, true));
  offer->SetAttr(tamo::QN_VNC_EXT, "1");
  offer->AddElement(new buzz::XmlElement(tamo::QN_VNC_EXTEND));
  // Only "type" is set, so the look-up by "Type" below must fail.
  offer->SetAttr(tamo::QN_TYPE, "lower");
  EXPECT_EQ("1", offer->Attr(tamo::QN_VNC_EXT));
  EXPECT_FALSE(offer->HasAttr(tamo::QN_Type));
  // FirstNamed with the namespace-less extend finds no child, since the child sits in NS_OVRA_VNC.
  EXPECT_EQ(nullptr, offer->FirstNamed(tamo::QN_VNC_EXT));
  EXPECT_NE(nullptr, offer->FirstNamed(tamo::QN_VNC_EXTEND));
  // The true flag declares rk:file as the default namespace but leaves the element's name
  // unchanged.
  EXPECT_EQ("rk", offer->Name().LocalPart());
  EXPECT_EQ("rk:file", offer->Name().Namespace());
}
