#include "talk/base/sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_calls;

class Receiver : public sigslot::has_slots<> {
 public:
  explicit Receiver(const std::string& name) : name_(name) {}
  void OnSignal() { g_calls.push_back(name_); }
  void OnInt(int v) { g_calls.push_back(name_ + std::to_string(v)); }
  void OnRef(std::string& s) { s += name_; }
  void OnSix(int a, int b, int c, int d, int e, const std::string& f) {
    g_calls.push_back(name_ + std::to_string(a + b + c + d + e) + f);
  }

  // Run-time behaviour during an emission.
  sigslot::signal0<>* signal = nullptr;
  Receiver* victim = nullptr;
  std::unique_ptr<Receiver>* owned_victim = nullptr;
  Receiver* newcomer = nullptr;
  std::unique_ptr<sigslot::signal0<>>* owned_signal = nullptr;

  void DisconnectSelf() {
    g_calls.push_back(name_);
    signal->disconnect(this);
  }
  void DisconnectVictim() {
    g_calls.push_back(name_);
    signal->disconnect(victim);
  }
  void DestroyVictim() {
    g_calls.push_back(name_);
    owned_victim->reset();
  }
  void ConnectNewcomer() {
    g_calls.push_back(name_);
    signal->connect(newcomer, &Receiver::OnSignal);
  }
  void DestroySignal() {
    g_calls.push_back(name_);
    owned_signal->reset();
  }

 private:
  std::string name_;
};

class SigslotTest : public testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
};

TEST_F(SigslotTest, CallsInConnectionOrder) {
  sigslot::signal1<int> sig;
  sig(1);  // no connections: nothing happens
  Receiver a("a"), b("b");
  sig.connect(&a, &Receiver::OnInt);
  sig.connect(&b, &Receiver::OnInt);
  sig.connect(&a, &Receiver::OnInt);  // twice: called twice
  sig(7);
  EXPECT_EQ((std::vector<std::string>{"a7", "b7", "a7"}), g_calls);
}

// References reach the slots as references.
TEST_F(SigslotTest, PassesArgumentsAsGiven) {
  sigslot::signal1<std::string&> sig;
  Receiver a("a"), b("b");
  sig.connect(&a, &Receiver::OnRef);
  sig.connect(&b, &Receiver::OnRef);
  std::string s = ">";
  sig(s);
  EXPECT_EQ(">ab", s);

  sigslot::signal6<int, int, int, int, int, const std::string&> six;
  six.connect(&a, &Receiver::OnSix);
  six(1, 2, 3, 4, 5, "!");
  EXPECT_EQ((std::vector<std::string>{"a15!"}), g_calls);
}

// Destroying either side removes the connection.
TEST_F(SigslotTest, DestructionDisconnects) {
  sigslot::signal0<> sig;
  {
    Receiver a("a");
    sig.connect(&a, &Receiver::OnSignal);
    sig();
  }
  sig();
  EXPECT_EQ((std::vector<std::string>{"a"}), g_calls);
  EXPECT_TRUE(sig.is_empty());

  Receiver b("b");
  {
    sigslot::signal0<> temp;
    temp.connect(&b, &Receiver::OnSignal);
  }
  // b must not refer to the dead signal: its destruction would touch it.
}

// disconnect removes only the first connection to an object; the object
// still disconnects the rest when it dies.
TEST_F(SigslotTest, DisconnectRemovesFirstOnly) {
  sigslot::signal0<> sig;
  {
    Receiver a("a");
    sig.connect(&a, &Receiver::OnSignal);
    sig.connect(&a, &Receiver::OnSignal);
    sig.disconnect(&a);
    sig();
    EXPECT_EQ((std::vector<std::string>{"a"}), g_calls);
  }
  EXPECT_TRUE(sig.is_empty());
  sig();
  EXPECT_EQ(1u, g_calls.size());
}

// A slot disconnecting itself is not called again; later slots still run.
TEST_F(SigslotTest, SlotDisconnectsItself) {
  sigslot::signal0<> sig;
  Receiver a("a"), b("b");
  a.signal = &sig;
  sig.connect(&a, &Receiver::DisconnectSelf);
  sig.connect(&b, &Receiver::OnSignal);
  sig();
  sig();
  EXPECT_EQ((std::vector<std::string>{"a", "b", "b"}), g_calls);
}

// A slot removing the connection right after its own leaves no dangling
// position: the removed slot is skipped and the rest still run.
TEST_F(SigslotTest, SlotRemovesNextConnection) {
  sigslot::signal0<> sig;
  Receiver a("a"), c("c");
  auto b = std::make_unique<Receiver>("b");
  a.signal = &sig;
  a.victim = b.get();
  sig.connect(&a, &Receiver::DisconnectVictim);
  sig.connect(b.get(), &Receiver::OnSignal);
  sig.connect(&c, &Receiver::OnSignal);
  sig();
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), g_calls);

  // The same when the next slot's owner is destroyed.
  g_calls.clear();
  sigslot::signal0<> sig2;
  Receiver d("d");
  d.owned_victim = &b;
  sig2.connect(&d, &Receiver::DestroyVictim);
  sig2.connect(b.get(), &Receiver::OnSignal);
  sig2.connect(&c, &Receiver::OnSignal);
  sig2();
  sig2();
  EXPECT_EQ((std::vector<std::string>{"d", "c", "d", "c"}), g_calls);
}

// A slot connected during an emission is called in the same emission.
TEST_F(SigslotTest, ConnectDuringEmission) {
  sigslot::signal0<> sig;
  Receiver a("a"), n("n");
  a.signal = &sig;
  a.newcomer = &n;
  sig.connect(&a, &Receiver::ConnectNewcomer);
  sig();
  EXPECT_EQ((std::vector<std::string>{"a", "n"}), g_calls);
}

// A slot may destroy the signal it is called from; the emission stops.
TEST_F(SigslotTest, SlotDestroysSignal) {
  auto sig = std::make_unique<sigslot::signal0<>>();
  Receiver a("a"), b("b");
  a.owned_signal = &sig;
  sig->connect(&a, &Receiver::DestroySignal);
  sig->connect(&b, &Receiver::OnSignal);
  (*sig)();
  EXPECT_EQ(nullptr, sig);
  EXPECT_EQ((std::vector<std::string>{"a"}), g_calls);
}

TEST_F(SigslotTest, DisconnectAll) {
  sigslot::signal0<> sig1, sig2;
  Receiver a("a"), b("b");
  sig1.connect(&a, &Receiver::OnSignal);
  sig2.connect(&a, &Receiver::OnSignal);
  sig1.connect(&b, &Receiver::OnSignal);
  a.disconnect_all();
  sig1();
  sig2();
  EXPECT_EQ((std::vector<std::string>{"b"}), g_calls);
  sig1.disconnect_all();
  sig1();
  EXPECT_EQ(1u, g_calls.size());
}

}  // namespace
