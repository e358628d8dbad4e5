// ctest-labels: remote
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipemsg.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "talk/xmllite/xmlelement.h"

namespace sessionpipe {
namespace {

// Every message of the table, byte for byte as peers expect it: the two
// literal texts, the styled texts with members in byte order, and counts
// as plain decimal digits whether they come from 32-bit or 64-bit counters.
TEST(SessionPipeMsg, WritesTheMessageTableExactly) {
  // Each row pairs a writer's output with the exact text peers expect; name labels a failure
  // through SCOPED_TRACE.
  struct Row {
    const char* name;
    std::string body;
    const char* want;
  } rows[] = {
      {"viewerconnected", ViewerConnectedBody(),
       "{\"msg\":\"viewerconnected\"}"},
      {"serverconnected", ServerConnectedBody(),
       "{\"msg\":\"serverconnected\"}"},
      {"viewerdisconnected, zero counts",
       CountsBody(kViewerDisconnected, 0, 0),
       "{\n   \"msg\" : \"viewerdisconnected\",\n   \"recv\" : \"0\",\n"
       "   \"send\" : \"0\"\n}\n"},
      {"serverdisconnected, 64-bit counts beyond 4 GiB",
       CountsBody(kServerDisconnected, 4294967296ull + 5, 18446744073709551615ull),
       "{\n   \"msg\" : \"serverdisconnected\",\n   \"recv\" : \"4294967301\",\n"
       "   \"send\" : \"18446744073709551615\"\n}\n"},
      {"socketsync, largest 32-bit counts",
       CountsBody(kSocketSync, static_cast<uint32_t>(0xFFFFFFFFu),
                  static_cast<uint32_t>(1024)),
       "{\n   \"msg\" : \"socketsync\",\n   \"recv\" : \"4294967295\",\n"
       "   \"send\" : \"1024\"\n}\n"},
      {"socketsynced", CountsBody(kSocketSynced, 7, 300),
       "{\n   \"msg\" : \"socketsynced\",\n   \"recv\" : \"7\",\n"
       "   \"send\" : \"300\"\n}\n"},
      {"terminate request", TerminateBody(12, 34),
       "{\n   \"opt\" : \"terminate\",\n   \"param0\" : \"0\",\n"
       "   \"param1\" : \"0\",\n   \"recv\" : \"12\",\n   \"send\" : \"34\"\n"
       "}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, row.body);
    // Every text written is read back as the same message.
    Message m;
    // This only checks that each written text parses; the counts read back are checked below, for
    // one counts body and for the terminate body.
    ASSERT_TRUE(ParseBody(row.body, &m));
  }
  Message m;
  // 4294967301 is 2^32+5, a count a 32-bit field cannot hold; it must come back whole.
  ASSERT_TRUE(ParseBody(CountsBody(kServerDisconnected, 4294967301ull, 9), &m));
  EXPECT_EQ(kServerDisconnected, m.msg);
  EXPECT_EQ(4294967301ull, m.recv);
  EXPECT_EQ(9u, m.send);
  ASSERT_TRUE(ParseBody(TerminateBody(12, 34), &m));
  // TerminateBody writes no msg member, so m.msg reads empty and the terminate check holds.
  EXPECT_TRUE(IsTerminateRequest(m));
  EXPECT_EQ(12u, m.recv);
  EXPECT_EQ(34u, m.send);
}

// Whatever a peer sends, reading neither throws nor crashes: bodies that are
// no JSON object are refused, members that are not strings read as absent,
// counts take their leading digits and saturate.
TEST(SessionPipeMsg, ReadsPeerBodiesDefensively) {
  // Each row gives what ParseBody should return; for a parsed body it also gives the expected msg,
  // opt and counts, and whether the message is a terminate request.
  struct Row {
    const char* name;
    const char* body;
    bool parsed;
    const char* msg;
    const char* opt;
    uint64_t recv;
    uint64_t send;
    bool terminate;
  } rows[] = {
      // Refused: no message at all.
      {"empty body", "", false, "", "", 0, 0, false},
      {"not JSON", "viewerconnected", false, "", "", 0, 0, false},
      {"cut short", "{\"msg\":\"viewer", false, "", "", 0, 0, false},
      {"array root", "[\"viewerconnected\"]", false, "", "", 0, 0, false},
      {"string root", "\"viewerconnected\"", false, "", "", 0, 0, false},
      {"number root", "42", false, "", "", 0, 0, false},
      // Read.
      {"literal form", "{\"msg\":\"viewerconnected\"}", true,
       "viewerconnected", "", 0, 0, false},
      {"empty object", "{}", true, "", "", 0, 0, false},
      {"numeric msg is absent", "{\"msg\":5,\"recv\":\"1\",\"send\":\"2\"}",
       true, "", "", 1, 2, false},
      {"object msg is absent", "{\"msg\":{\"a\":1}}", true, "", "", 0, 0,
       false},
      {"array opt is absent",
       "{\"opt\":[\"terminate\"],\"param0\":\"0\",\"param1\":\"0\"}", true,
       "", "", 0, 0, false},
      {"numeric counts read as 0",
       "{\"msg\":\"socketsync\",\"recv\":12,\"send\":true}", true,
       "socketsync", "", 0, 0, false},
      {"leading digits only",
       "{\"msg\":\"viewerdisconnected\",\"recv\":\"12abc\",\"send\":\" 7\"}",
       true, "viewerdisconnected", "", 12, 0, false},
      {"negative count reads as 0",
       "{\"msg\":\"serverdisconnected\",\"recv\":\"-5\",\"send\":\"5\"}", true,
       "serverdisconnected", "", 0, 5, false},
      {"count beyond 64 bits saturates",
       "{\"msg\":\"socketsynced\",\"recv\":\"99999999999999999999999\","
       "\"send\":\"18446744073709551616\"}",
       true, "socketsynced", "", UINT64_MAX, UINT64_MAX, false},
      {"terminate", "{\"opt\":\"terminate\",\"param0\":\"0\",\"param1\":\"0\","
                    "\"recv\":\"3\",\"send\":\"4\"}",
       true, "", "terminate", 3, 4, true},
      {"terminate with a msg is no terminate",
       "{\"msg\":\"x\",\"opt\":\"terminate\",\"param0\":\"0\",\"param1\":\"0\"}",
       true, "x", "terminate", 0, 0, false},
      {"terminate with param1 1", "{\"opt\":\"terminate\",\"param0\":\"0\","
                                  "\"param1\":\"1\"}",
       true, "", "terminate", 0, 0, false},
      {"terminate with numeric params",
       "{\"opt\":\"terminate\",\"param0\":0,\"param1\":0}", true, "",
       "terminate", 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Message m;
    // Seeding msg with a marker lets the refused rows show that ParseBody left out untouched.
    m.msg = "untouched";
    bool parsed = false;
    // Rows with numeric, object or array members pass through StringMember, so a throw here would
    // mean asString was reached on a non-string member.
    EXPECT_NO_THROW(parsed = ParseBody(row.body, &m));
    EXPECT_EQ(row.parsed, parsed);
    // Refused rows only check that out kept its marker; the other fields were never set by the
    // parse.
    if (!row.parsed) {
      EXPECT_EQ("untouched", m.msg);
      continue;
    }
    EXPECT_EQ(row.msg, m.msg);
    EXPECT_EQ(row.opt, m.opt);
    EXPECT_EQ(row.recv, m.recv);
    EXPECT_EQ(row.send, m.send);
    // This is checked on the parsed message, so the row with numeric param0 and param1 is no
    // terminate: those members read as empty strings, not "0".
    EXPECT_EQ(row.terminate, IsTerminateRequest(m));
  }
}

// The element carries the namespace as its default namespace and the body as
// its text; a session-info action is read through its first "msg" child in
// that namespace, and nothing else.
TEST(SessionPipeMsg, ElementAndActionForms) {
  // MakeElement hands ownership to the caller; the unique_ptr frees the element at the end of the
  // test.
  std::unique_ptr<buzz::XmlElement> e(MakeElement(ViewerConnectedBody()));
  // The xmlns attribute sits on the element itself because MakeElement creates it with the
  // namespace as its default.
  EXPECT_EQ("<msg xmlns=\"rks:sessionpipe\">{\"msg\":\"viewerconnected\"}</msg>",
            e->Str());

  struct Row {
    const char* name;
    const char* xml;
    bool parsed;
    const char* msg;
  } rows[] = {
      {"first msg child wins",
       "<action><msg xmlns='rks:sessionpipe'>{\"msg\":\"serverconnected\"}"
       "</msg><msg xmlns='rks:sessionpipe'>{\"msg\":\"socketsynced\"}</msg>"
       "</action>",
       true, "serverconnected"},
      {"msg in another namespace",
       "<action><msg xmlns='rks:other'>{\"msg\":\"serverconnected\"}</msg>"
       "</action>",
       false, ""},
      {"info sibling only",
       "<action><info xmlns='rks:sessionpipe'>{\"msg\":\"x\"}</info></action>",
       false, ""},
      {"empty body", "<action><msg xmlns='rks:sessionpipe'/></action>", false,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row's XML becomes a fresh action element, owned here and freed at the end of the
    // iteration.
    std::unique_ptr<buzz::XmlElement> action(
        buzz::XmlElement::ForStr(row.xml));
    // A null element would mean the row's own XML text did not parse, so the row stops before
    // ParseAction.
    ASSERT_TRUE(action != nullptr);
    Message m;
    // FirstNamed matches the full qualified name, so a msg in rks:other, or an info element in the
    // right namespace, yields no message.
    EXPECT_EQ(row.parsed, ParseAction(action.get(), &m));
    if (row.parsed) {
      EXPECT_EQ(row.msg, m.msg);
    }
  }
  Message m;
  // A null action is refused before any lookup and leaves m as constructed.
  EXPECT_FALSE(ParseAction(nullptr, &m));
}

}  // namespace
}  // namespace sessionpipe
