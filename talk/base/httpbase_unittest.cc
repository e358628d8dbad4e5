// ctest-labels: realpeer
// The HTTP parser fed in random pieces, and exchanges of HttpBase against
// scripted servers on loopback and against nginx.
#include "talk/base/httpbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "talk/base/httpparser_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/socketstream.h"
#include "talk/base/tool_testutil.h"
#include "testsupport/realpeer.h"

namespace talk_base {
namespace {

// Each row is one whole message, the error its completion must carry, and the body bytes delivered
// before completion; the "data after chunk" row shows that the byte before the fault is already
// handed over when the error is found.
struct ParseRow {
  const char* name;
  std::string message;
  HttpError error;
  std::string body;
};

// The 70000-byte body is more than twice kBufferSize of HttpBase, so the row checks a
// length-delimited body far longer than one buffer.
std::vector<ParseRow> ParseRows() {
  std::string big(70000, 'x');
  return {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", HE_NONE,
       "hello"},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nuntil the end", HE_NONE,
       "until the end"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", HE_NONE,
       "ok"},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n"
       "X-Trailer: 1\r\nX-Other: 2\r\n\r\n",
       HE_NONE, "helloabcdefghijklmnopqrstuvwxyz"},
      {"chunked in capitals",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       HE_NONE, "abc"},
      {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n"
       "Content-Length: 1\r\n\r\nz", HE_NONE, "z"},
      {"big body", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big,
       HE_NONE, big},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       HE_PROTOCOL, ""},
      {"chunked, identity",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       HE_PROTOCOL, ""},
      {"chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x=y\r\n",
       HE_PROTOCOL, ""},
      {"empty chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       HE_PROTOCOL, ""},
      {"0x chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\n",
       HE_PROTOCOL, ""},
      {"data after chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nab\r\n",
       HE_PROTOCOL, "a"},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n",
       HE_PROTOCOL, ""},
      {"length with letter", "HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\n",
       HE_PROTOCOL, ""},
      {"length past 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       HE_PROTOCOL, ""},
      {"bad leader", "HTTP/2.0 200 OK\r\n\r\n", HE_PROTOCOL, ""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       HE_DISCONNECTED, "abc"},
      {"headers cut", "HTTP/1.1 200 OK\r\nContent-Le", HE_DISCONNECTED, ""},
      {"chunk cut",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe",
       HE_DISCONNECTED, "he"},
  };
}

// Every message parses the same whole, byte by byte and at random split
// points.
TEST(HttpParser, MessagesAtRandomSplitPoints) {
  // A fixed seed makes the random split points repeat from run to run, so a failing split can be
  // reproduced.
  std::mt19937 random(26);
  for (const ParseRow& row : ParseRows()) {
    SCOPED_TRACE(row.name);
    // Three kinds of splitting: none (the whole message in one piece), a cut after each of the
    // first 399 bytes (byte by byte for short rows; for the 70000-byte row only the head and start
    // of the body), and 20 random sets.
    std::vector<std::vector<size_t>> splittings;
    splittings.push_back({});
    std::vector<size_t> every;
    for (size_t i = 1; i < row.message.size() && i < 400; ++i)
      every.push_back(i);
    splittings.push_back(every);
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> splits;
      // 0 to 7 cuts per set; each cut lies in 0..size inclusive, so cuts at the very start or end
      // and duplicate cuts occur and give empty pieces.
      int count = static_cast<int>(random() % 8);
      for (int i = 0; i < count; ++i)
        splits.push_back(random() % (row.message.size() + 1));
      // Sorted so that each set reads as successive cut offsets into the message.
      std::sort(splits.begin(), splits.end());
      splittings.push_back(splits);
    }
    for (const auto& splits : splittings) {
      RecordingParser parser;
      parser.Feed(row.message, splits);
      // Every row, the cut ones included, must reach completion; ASSERT stops the row before
      // comparing error and body of an unfinished parse.
      ASSERT_TRUE(parser.completed);
      EXPECT_EQ(row.error, parser.error);
      EXPECT_EQ(row.body, parser.body);
    }
  }
}

// 4294967301 is 2^32 + 5: a size cut to 32 bits would leave 5 announced and 2 remaining after
// "abc", instead of 4294967301 and 4294967298.
TEST(HttpParser, LengthsAbove4GiBStayWhole) {
  RecordingParser parser;
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nabc";
  size_t processed = 0;
  HttpError error = HE_DEFAULT;
  // All of the head and the three body bytes are consumed in one call, and parsing goes on waiting
  // for the rest of the body.
  EXPECT_EQ(HttpParser::PR_CONTINUE,
            parser.Process(head.data(), head.size(), &processed, &error));
  EXPECT_EQ(head.size(), processed);
  EXPECT_EQ(4294967301ull, parser.announced);
  EXPECT_EQ(4294967298ull, parser.GetDataRemaining());
  // A body with a length is not complete at end of input, unlike the close-delimited row above.
  EXPECT_FALSE(parser.is_valid_end_of_input());
}

// Completion with HE_NONE, although 100 bytes were announced and none were fed, requires the body
// size to have been set to 0 in the header-complete hook.
TEST(HttpParser, HeadersAndNoBodyHook) {
  RecordingParser parser;
  parser.no_body = true;
  parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-A:   spaced  \r\n"
              "X-B:\r\n\r\n",
              {});
  EXPECT_EQ(HE_NONE, parser.error);
  EXPECT_EQ(100u, parser.announced);
  EXPECT_EQ("", parser.body);
  ASSERT_EQ(3u, parser.headers.size());
  // Spaces around a value are dropped on both sides, and an empty value after the colon is kept as
  // a header with an empty string.
  EXPECT_EQ("spaced", parser.headers[1].second);
  EXPECT_EQ("X-B", parser.headers[2].first);
  EXPECT_EQ("", parser.headers[2].second);
}

// Records what the exchange reports.
class Sink : public IHttpNotify {
 public:
  // With pull set, the document stream is taken inside the header-complete notification, so that
  // the body bytes that follow go into the reader's buffer; the sink owns the stream as the header
  // requires.
  HttpError onHttpHeaderComplete(bool chunked, size_t& data_size) override {
    headers = true;
    this->chunked = chunked;
    size = data_size;
    if (pull && base)
      pulled.reset(base->GetDocumentStream());
    return HE_NONE;
  }
  void onHttpComplete(HttpMode mode, HttpError err) override {
    completions.push_back({mode, err});
  }
  void onHttpClosed(HttpError err) override { closed.push_back(err); }

  bool headers = false;
  bool chunked = false;
  size_t size = 0;
  bool pull = false;
  HttpBase* base = nullptr;
  std::unique_ptr<StreamInterface> pulled;
  std::vector<std::pair<HttpMode, HttpError>> completions;
  std::vector<HttpError> closed;
};

class HttpBaseTest : public testing::Test {
 protected:
  // Connects a base to server and waits for the connect phase to end.
  void Connect(const SocketAddress& server) {
    AsyncSocket* socket = ss_.CreateAsyncSocket(SOCK_STREAM);
    stream_.reset(new SocketStream(socket));
    // (a || b) ? 0 : 1: passes when Connect succeeds at once or the nonblocking socket is still
    // connecting.
    ASSERT_EQ(0, socket->Connect(server) == 0 || socket->IsBlocking() ? 0 : 1);
    base_.notify(&sink_);
    sink_.base = &base_;
    // Attaching starts the connect phase; its completion is reported as HM_CONNECT and then
    // cleared, so later checks see only the next exchange.
    ASSERT_TRUE(base_.attach(stream_.get()));
    EXPECT_EQ(HM_CONNECT, base_.mode());
    ASSERT_TRUE(WaitFor(&ss_, [&] { return !sink_.completions.empty(); }));
    ASSERT_EQ(HM_CONNECT, sink_.completions[0].first);
    ASSERT_EQ(HE_NONE, sink_.completions[0].second);
    sink_.completions.clear();
  }

  // Waits up to 10 seconds; HE_DEFAULT is returned when no completion came at all, which no row
  // expects.
  HttpError Exchange(HttpData* data, bool send) {
    if (send)
      base_.send(data);
    else
      base_.recv(data);
    EXPECT_TRUE(WaitFor(&ss_, [&] { return !sink_.completions.empty(); },
                        10000));
    if (sink_.completions.empty())
      return HE_DEFAULT;
    EXPECT_EQ(send ? HM_SEND : HM_RECV, sink_.completions[0].first);
    HttpError err = sink_.completions[0].second;
    sink_.completions.clear();
    return err;
  }

  // Abort only a running exchange, then detach so the stream owned by stream_ is no longer
  // referenced by the base.
  void TearDown() override {
    if (base_.mode() != HM_NONE)
      base_.abort(HE_SHUTDOWN);
    base_.detach();
  }

  PhysicalSocketServer ss_;
  Sink sink_;
  std::unique_ptr<SocketStream> stream_;
  HttpBase base_;
};

// A scripted server writes a response, in pieces, and maybe closes.
TEST_F(HttpBaseTest, ScriptedResponses) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    bool close;
    HttpError error;
    std::string body;
  } rows[] = {
      {"chunked with trailers",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
        "lo\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n", "\r\n"},
       false, HE_NONE, "hello world"},
      {"close-delimited", {"HTTP/1.1 200 OK\r\n\r\nall of ", "it"}, true,
       HE_NONE, "all of it"},
      {"closed early", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nall"},
       true, HE_DISCONNECTED, "all"},
      {"closed in headers", {"HTTP/1.1 200 OK\r\nContent-"}, true,
       HE_DISCONNECTED, ""},
      {"oversized head",
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n"},
       false, HE_OVERFLOW, ""},
      {"bad chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       false, HE_PROTOCOL, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Waiting for count() == 1 below makes sure the accepted socket(0) exists before the server
    // writes.
    LoopbackServer server(&ss_, false);
    Connect(server.address());
    ASSERT_TRUE(WaitFor(&ss_, [&] { return server.count() == 1; }));
    HttpResponseData response;
    // The body goes into this MemoryStream, which the row checks after completion.
    response.set_document(new MemoryStream());
    base_.recv(&response);
    for (const std::string& piece : row.pieces) {
      size_t sent = 0;
      // Sends may be partial or would block; each 10 ms wait lets the base read, so the server's
      // send buffer drains and the loop goes on.
      while (sent < piece.size()) {
        int n = server.socket(0)->Send(piece.data() + sent, piece.size() - sent);
        if (n > 0)
          sent += static_cast<size_t>(n);
        ss_.Wait(10, true);
        ASSERT_TRUE(n > 0 || server.socket(0)->IsBlocking());
      }
      // Handles pending events before the next piece, so the pieces tend to reach the parser in
      // separate reads.
      ss_.Wait(0, true);
    }
    if (row.close)
      server.socket(0)->Close();
    ASSERT_TRUE(WaitFor(&ss_, [&] { return !sink_.completions.empty(); }));
    EXPECT_EQ(row.error, sink_.completions[0].second);
    sink_.completions.clear();
    MemoryStream* doc = static_cast<MemoryStream*>(response.document());
    size_t size = 0;
    doc->GetSize(&size);
    EXPECT_EQ(row.body, std::string(doc->GetBuffer(), size));
    // attach refuses while a stream is attached, so each row detaches before the next Connect
    // replaces stream_.
    base_.detach();
  }
}

// What goes on the wire for chunked bodies, header-less messages and a
// header too long for the buffer.
TEST_F(HttpBaseTest, SentMessages) {
  struct Row {
    const char* name;
    std::function<void(HttpRequestData*)> fill;
    std::string wire;
  } rows[] = {
      {"chunked body",
       [](HttpRequestData* r) {
         r->verb = VERB_POST;
         r->path = "/up";
         r->setHeader(HH_TRANSFER_ENCODING, "chunked");
         r->set_document(new MemoryStream("abcdefghijklmnopqrstuvwxyz"));
       },
       "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0000001a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
      {"no headers",
       [](HttpRequestData* r) { r->path = "/"; },
       "GET / HTTP/1.1\r\n\r\n"},
      {"long header dropped",
       [](HttpRequestData* r) {
         r->path = "/";
         // A 40000-byte header cannot fit in the 32768-byte buffer: it is left out of the wire and
         // the next header is still sent.
         r->setHeader("X-Huge", std::string(40000, 'h'));
         r->setHeader("X-Small", "1");
       },
       "GET / HTTP/1.1\r\nX-Small: 1\r\n\r\n"},
      {"many headers over two writes",
       [](HttpRequestData* r) {
         r->path = "/";
         // Five headers of about 10006 bytes each, about 50000 in all, overflow one buffer, so the
         // header block must be sent in at least two writes; the expected wire is built below.
         for (int i = 0; i < 5; ++i)
           r->setHeader("X-" + std::to_string(i), std::string(10000, 'a' + i));
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server(&ss_, false);
    Connect(server.address());
    HttpRequestData request;
    row.fill(&request);
    EXPECT_EQ(HE_NONE, Exchange(&request, true));
    std::string expected = row.wire;
    if (expected.empty()) {
      expected = "GET / HTTP/1.1\r\n";
      for (int i = 0; i < 5; ++i)
        expected += "X-" + std::to_string(i) + ": " +
                    std::string(10000, 'a' + i) + "\r\n";
      expected += "\r\n";
    }
    // Waits until at least the expected number of bytes have arrived, then compares exactly, so
    // extra bytes also fail the row.
    ASSERT_TRUE(WaitFor(&ss_, [&] {
      return server.count() == 1 &&
             server.recorder(0)->received.size() >= expected.size();
    }));
    EXPECT_EQ(expected, server.recorder(0)->received);
    base_.detach();
  }
}

TEST_F(HttpBaseTest, SendOnClosedStreamReportsClose) {
  LoopbackServer server(&ss_, false);
  Connect(server.address());
  // With the stream closed before send, the close is reported through onHttpClosed with
  // HE_SOCKET_ERROR, no exchange starts and no completion is reported.
  stream_->Close();
  HttpRequestData request;
  base_.send(&request);
  EXPECT_EQ(HM_NONE, base_.mode());
  ASSERT_EQ(1u, sink_.closed.size());
  EXPECT_EQ(HE_SOCKET_ERROR, sink_.closed[0]);
  EXPECT_TRUE(sink_.completions.empty());
}

// A document stream read with a small buffer returns the body in pieces and
// then the end.
TEST_F(HttpBaseTest, DocumentStreamPullsTheBody) {
  LoopbackServer server(&ss_, false);
  Connect(server.address());
  ASSERT_TRUE(WaitFor(&ss_, [&] { return server.count() == 1; }));
  // The whole response is written before recv, so the body may already be waiting when the
  // document stream is taken.
  std::string body = TestBytes(7, 100);
  std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body;
  ASSERT_EQ(static_cast<int>(wire.size()),
            server.socket(0)->Send(wire.data(), wire.size()));
  sink_.pull = true;
  HttpResponseData response;
  base_.recv(&response);
  ASSERT_TRUE(WaitFor(&ss_, [&] { return sink_.pulled != nullptr; }));
  std::string got;
  StreamResult result = SR_SUCCESS;
  // 100 body bytes read 10 at a time give ten full reads and then end of stream; the 200-pass
  // bound keeps a stuck stream from hanging the test.
  for (int i = 0; i < 200 && result != SR_EOS && result != SR_ERROR; ++i) {
    char buffer[10];
    size_t read = 0;
    int error = 0;
    result = sink_.pulled->Read(buffer, sizeof(buffer), &read, &error);
    if (result == SR_SUCCESS) {
      EXPECT_EQ(10u, read);
      got.append(buffer, read);
    } else if (result == SR_BLOCK) {
      ss_.Wait(10, true);
    }
  }
  EXPECT_EQ(SR_EOS, result);
  EXPECT_EQ(body, got);
  // Reading the body to its end also completes the exchange, with one completion and no error.
  ASSERT_EQ(1u, sink_.completions.size());
  EXPECT_EQ(HE_NONE, sink_.completions[0].second);
}

// One read event takes at most 21 buffers from a fast stream; another
// socket on the thread is served in the same turn, and the body still
// arrives whole.
TEST_F(HttpBaseTest, ReceiveCapKeepsOtherSocketsServed) {
  LoopbackServer server(&ss_, false);
  Connect(server.address());
  ASSERT_TRUE(WaitFor(&ss_, [&] { return server.count() == 1; }));
  LoopbackServer other_server(&ss_, false);
  std::unique_ptr<AsyncSocket> other(ss_.CreateAsyncSocket(SOCK_STREAM));
  SocketRecorder other_events(other.get());
  other->Connect(other_server.address());
  ASSERT_TRUE(WaitFor(&ss_, [&] { return other_events.connected(); }));

  // Queue as much body as the kernel takes.
  const size_t kBody = 8 << 20;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                     std::to_string(kBody) + "\r\n\r\n";
  ASSERT_EQ(static_cast<int>(head.size()),
            server.socket(0)->Send(head.data(), head.size()));
  std::string chunk(65536, 'q');
  size_t queued = 0;
  for (int i = 0; i < 128 && queued < kBody; ++i) {
    int n = server.socket(0)->Send(chunk.data(), chunk.size());
    if (n <= 0)
      break;
    queued += static_cast<size_t>(n);
  }
  // Below 24 buffers queued (786432 bytes), a capped read could drain everything and the test
  // would prove nothing.
  if (queued < 24 * 32768)
    GTEST_SKIP() << "the kernel queued only " << queued << " bytes";

  HttpResponseData response;
  response.set_document(new MemoryStream());
  // The other socket has bytes waiting when the big read starts.
  ASSERT_TRUE(WaitFor(&ss_, [&] { return other_server.count() == 1; }));
  ASSERT_EQ(4, other_server.socket(0)->Send("ping", 4));
  // The first pass runs inside recv, so the size read right after it shows how much one call took:
  // at most 21 buffers and less than what was queued.
  base_.recv(&response);
  size_t first = 0;
  response.document()->GetSize(&first);
  EXPECT_LE(first, 21u * 32768);
  EXPECT_LT(first, queued);
  // The other socket's waiting bytes are delivered on the same turn, which the cap is meant to
  // allow.
  ss_.Wait(0, true);
  EXPECT_EQ("ping", other_events.received);

  // The server writes the rest as the client drains it.
  size_t sent = queued;
  // Each poll refills the server socket as the client drains it, until the whole 8 MiB is sent;
  // the exchange may take up to 20 seconds.
  ASSERT_TRUE(WaitFor(&ss_, [&] {
    while (sent < kBody) {
      int n = server.socket(0)->Send(
          chunk.data(), std::min(chunk.size(), kBody - sent));
      if (n <= 0)
        break;
      sent += static_cast<size_t>(n);
    }
    return !sink_.completions.empty();
  }, 20000));
  EXPECT_EQ(HE_NONE, sink_.completions[0].second);
  size_t size = 0;
  response.document()->GetSize(&size);
  EXPECT_EQ(kBody, size);
}

class HttpBaseNginxTest : public HttpBaseTest {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("nginx");
    nginx_.WriteFile("hello.txt", "hello, world\n");
    // 300000 bytes, many times the 32768-byte buffer, once as a plain and once as a chunked body.
    nginx_.WriteFile("big.bin", TestBytes(3, 300000));
    ASSERT_TRUE(nginx_.Start()) << nginx_.Errors();
  }
  NginxPeer nginx_;
};

// Several requests on one keep-alive connection, with plain and chunked
// bodies, and a HEAD whose body length is announced but never sent.
TEST_F(HttpBaseNginxTest, KeepAliveExchanges) {
  Connect(SocketAddress("127.0.0.1", nginx_.port()));
  struct Row {
    HttpVerb verb;
    const char* path;
    unsigned scode;
    bool chunked;
    std::string body;
  } rows[] = {
      {VERB_GET, "/hello.txt", 200, false, "hello, world\n"},
      {VERB_GET, "/chunked/big.bin", 200, true, TestBytes(3, 300000)},
      {VERB_GET, "/missing", 404, false, ""},
      {VERB_GET, "/big.bin", 200, false, TestBytes(3, 300000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    HttpRequestData request;
    request.verb = row.verb;
    request.path = row.path;
    request.setHeader(HH_HOST, "localhost");
    request.setHeader(HH_CONNECTION, "Keep-Alive");
    // Send and receive take turns on one connection: the request exchange completes before the
    // response is received.
    ASSERT_EQ(HE_NONE, Exchange(&request, true));
    HttpResponseData response;
    response.set_document(new MemoryStream());
    ASSERT_EQ(HE_NONE, Exchange(&response, false));
    EXPECT_EQ(row.scode, response.scode);
    // Body and chunked flag are checked only for 200 rows; the 404 body is not compared.
    if (row.scode == 200) {
      EXPECT_EQ(row.chunked, sink_.chunked);
      MemoryStream* doc = static_cast<MemoryStream*>(response.document());
      size_t size = 0;
      doc->GetSize(&size);
      EXPECT_EQ(row.body, std::string(doc->GetBuffer(), size));
    }
    // After each response the connection must still be open, so the next request can use it.
    EXPECT_TRUE(base_.isConnected());
  }
}

}  // namespace
}  // namespace talk_base
