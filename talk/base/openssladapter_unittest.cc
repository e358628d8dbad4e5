// ctest-labels: realpeer
// The TLS client adapter against openssl s_server on loopback, with
// certificates made for the test by scripts/tls-test-certs.sh.
#include "talk/base/openssladapter.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"

namespace talk_base {
namespace {

// The certificates, made once for the whole program.
class Certificates {
 public:
  static Certificates* Get() {
    static Certificates certs;
    return &certs;
  }
  ~Certificates() { X509_free(ca_); }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const {
    return folder_.folder() + "/run/" + name;
  }
  X509* ca() const { return ca_; }

 private:
  Certificates() {
    ok_ = folder_.Start({"bash", SourceDir() + "/scripts/tls-test-certs.sh",
                         "@FOLDER@"}) &&
          folder_.Wait(60000) == 0;
    if (ok_) {
      FILE* f = fopen(path("ca.pem").c_str(), "r");
      ca_ = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
      if (f)
        fclose(f);
      ok_ = ca_ != nullptr;
    }
  }
  PeerProcess folder_;  // its folder holds the files
  X509* ca_ = nullptr;
  bool ok_ = false;
};

// The application's trust policy in these tests: a certificate signed by the
// test CA and within its dates.
bool TrustTestCa(void* cert) {
  X509* x = static_cast<X509*>(cert);
  EVP_PKEY* key = X509_get0_pubkey(Certificates::Get()->ca());
  return X509_verify(x, key) == 1 &&
         X509_cmp_current_time(X509_get0_notAfter(x)) > 0 &&
         X509_cmp_current_time(X509_get0_notBefore(x)) < 0;
}

class OpenSSLAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(Certificates::Get()->ok());
    ASSERT_TRUE(InitializeSSL(TrustTestCa));
  }

  // Starts s_server with the named certificate; returns its address.
  SocketAddress Serve(PeerProcess* server, const std::string& cert) {
    Certificates* certs = Certificates::Get();
    EXPECT_TRUE(server->Start({"openssl", "s_server", "-accept", "127.0.0.1:0",
                               "-cert", certs->path(cert + ".pem"), "-key",
                               certs->path(cert + ".key"), "-rev"}));
    // "ACCEPT 127.0.0.1:<port>" (after an optional line about DH).
    int at = server->WaitForLine(
        [](const std::string& line) { return line.compare(0, 7, "ACCEPT ") == 0; },
        120000);  // bounds only a hung start
    if (at >= 0) {
      SocketAddress address;
      address.FromString(server->Line(at).substr(7));
      return address;
    }
    ADD_FAILURE() << "s_server did not start: " << server->Errors();
    return SocketAddress();
  }

  std::unique_ptr<SSLAdapter> NewAdapter() {
    return std::unique_ptr<SSLAdapter>(
        SSLAdapter::Create(ss_.CreateAsyncSocket(SOCK_STREAM)));
  }

  // Connects, starts TLS to host and waits; on success checks one line
  // through s_server's reversing echo. Returns 1 connected, else the close
  // error.
  int Handshake(SSLAdapter* adapter, const SocketAddress& server,
                const char* host) {
    SocketRecorder events(adapter);
    EXPECT_EQ(0, adapter->StartSSL(host, false));
    EXPECT_EQ(-1, adapter->StartSSL(host, false));  // already pending
    EXPECT_EQ(0, adapter->Connect(server));
    EXPECT_EQ(-1, adapter->Send("x", 1));
    EXPECT_TRUE(adapter->IsBlocking());
    EXPECT_TRUE(WaitFor(&ss_, [&] {
      return events.connected() || events.closed();
    }, 10000));
    if (!events.connected())
      return events.close_error;
    EXPECT_EQ(Socket::CS_CONNECTED, adapter->GetState());
    EXPECT_EQ(6, adapter->Send("hello\n", 6));
    EXPECT_TRUE(WaitFor(&ss_, [&] { return events.received == "olleh\n"; }))
        << events.received;
    return 1;
  }

  PhysicalSocketServer ss_;
};

TEST_F(OpenSSLAdapterTest, CertificateChecks) {
  struct Row {
    const char* cert;
    const char* host;
    bool ignore;
    int result;  // 1 connected, else the close error
  } rows[] = {
      {"server", "server.test", false, 1},
      {"server", "SERVER.test", false, 1},  // names compare case-blind
      {"wild", "a.wild.test", false, 1},
      {"wild", "wild.test", false, -1},
      {"cn", "cn.test", false, 1},  // no alternative names: the common name
      {"server", "other.test", false, -1},
      {"server", "other.test", true, 1},
      {"untrusted", "server.test", false, -1},
      {"untrusted", "server.test", true, 1},
      {"expired", "server.test", false, -1},
      {"expired", "server.test", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.cert) + " for " + row.host +
                 (row.ignore ? " ignoring" : ""));
    PeerProcess server;
    SocketAddress address = Serve(&server, row.cert);
    ASSERT_FALSE(address.IsNil());
    auto adapter = NewAdapter();
    adapter->set_ignore_bad_cert(row.ignore);
    EXPECT_EQ(row.result, Handshake(adapter.get(), address, row.host));
  }
}

// Without the application's callback no chain is trusted: the one root the
// adapter was built with has expired.
TEST_F(OpenSSLAdapterTest, NothingTrustedWithoutCallback) {
  ASSERT_TRUE(InitializeSSL(nullptr));
  PeerProcess server;
  SocketAddress address = Serve(&server, "server");
  auto adapter = NewAdapter();
  EXPECT_EQ(-1, Handshake(adapter.get(), address, "server.test"));
}

// A restartable adapter starts TLS again on its next connection; one
// without TLS passes bytes through and can switch to TLS once connected.
TEST_F(OpenSSLAdapterTest, RestartableCloseAndLateStart) {
  PeerProcess server;
  SocketAddress address = Serve(&server, "server");
  auto adapter = NewAdapter();
  SocketRecorder events(adapter.get());
  ASSERT_EQ(0, adapter->StartSSL("server.test", true));
  auto connects = [&] {
    return std::count(events.events.begin(), events.events.end(),
                      std::string("connect"));
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    events.received.clear();
    ASSERT_EQ(0, adapter->Connect(address));
    ASSERT_TRUE(WaitFor(&ss_, [&] {
      return connects() == round || events.closed();
    }, 10000));
    ASSERT_FALSE(events.closed());
    ASSERT_EQ(3, adapter->Send("ab\n", 3));
    ASSERT_TRUE(WaitFor(&ss_, [&] { return events.received == "ba\n"; }));
    EXPECT_EQ(0, adapter->Close());
    EXPECT_EQ(Socket::CS_CLOSED, adapter->GetState());
    // Pending again: a new StartSSL is refused.
    EXPECT_EQ(-1, adapter->StartSSL("server.test", true));
  }

  // No TLS requested: the connection is reported as soon as it is up, then
  // TLS starts over it.
  auto plain = NewAdapter();
  SocketRecorder plain_events(plain.get());
  ASSERT_EQ(0, plain->Connect(address));
  ASSERT_TRUE(WaitFor(&ss_, [&] { return plain_events.connected(); }));
  EXPECT_EQ(Socket::CS_CONNECTED, plain->GetState());
  ASSERT_EQ(0, plain->StartSSL("server.test", false));
  ASSERT_TRUE(WaitFor(&ss_, [&] {
    return std::count(plain_events.events.begin(), plain_events.events.end(),
                      std::string("connect")) == 2 ||
           plain_events.closed();
  }, 10000));
  ASSERT_FALSE(plain_events.closed());
  ASSERT_EQ(4, plain->Send("xyz\n", 4));
  EXPECT_TRUE(WaitFor(&ss_, [&] { return plain_events.received == "zyx\n"; }));
}

TEST(SSLInit, StartAndCleanUp) {
  EXPECT_TRUE(InitializeSSL(nullptr));
  EXPECT_TRUE(InitializeSSL(nullptr));  // every sign-in runs it again
  EXPECT_EQ(nullptr, OpenSSLAdapter::custom_verify_callback_);
  EXPECT_TRUE(InitializeSSL(TrustTestCa));
  EXPECT_EQ(&TrustTestCa, OpenSSLAdapter::custom_verify_callback_);
  EXPECT_TRUE(CleanupSSL());
  EXPECT_FALSE(CleanupSSL());
  EXPECT_TRUE(InitializeSSLThread());
  EXPECT_TRUE(CleanupSSL());
}

}  // namespace
}  // namespace talk_base
