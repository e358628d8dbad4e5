#pragma once

// Typed signals and slots.
//
// A signal is a member of the emitting object; any object derived from
// sigslot::has_slots<> connects its member functions to it:
//
//   class Reader : public sigslot::has_slots<> {
//    public:
//     void OnRead(talk_base::StreamInterface* s, int events, int error);
//   };
//   stream->SignalEvent.connect(&reader, &Reader::OnRead);
//
// Emitting (signal(args...)) calls every connected slot synchronously, on the
// emitting thread, in connection order; arguments reach every slot exactly as
// given. Destroying either side removes the connection, so no call reaches a
// destroyed object.
//
// During an emission a slot may disconnect or destroy any slot owner (its
// own or another), connect new slots (they are called in the same emission)
// and even destroy the signal itself (the emission then stops). Removed
// connections are only unlinked once the outermost emission has finished, so
// no emission walks a removed entry.
//
// Only the single_threaded policy exists: no locking. A signal, its slot owners
// and all connects, disconnects and emissions belong to one thread.

#include <list>
#include <set>

namespace sigslot {

class single_threaded {
 public:
  virtual ~single_threaded() {}
  virtual void lock() {}
  virtual void unlock() {}
};

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* mtx) : m_mutex(mtx) { m_mutex->lock(); }
  ~lock_block() { m_mutex->unlock(); }

 private:
  mt_policy* m_mutex;
};

template <class mt_policy>
class has_slots;

template <class mt_policy>
class _signal_base : public mt_policy {
 public:
  // Removes every connection to pslot; pslot's own record is left to it.
  virtual void slot_disconnect(has_slots<mt_policy>* pslot) = 0;
  // Adds, for every connection to poldslot, the same connection to pnewslot.
  virtual void slot_duplicate(const has_slots<mt_policy>* poldslot,
                              has_slots<mt_policy>* pnewslot) = 0;
};

template <class mt_policy = single_threaded>
class has_slots : public mt_policy {
 private:
  typedef std::set<_signal_base<mt_policy>*> sender_set;

 public:
  has_slots() {}

  has_slots(const has_slots& hs) : mt_policy() {
    lock_block<mt_policy> lock(this);
    for (auto* sender : hs.m_senders) {
      sender->slot_duplicate(&hs, this);
      m_senders.insert(sender);
    }
  }
  has_slots& operator=(const has_slots&) = delete;

  void signal_connect(_signal_base<mt_policy>* sender) {
    lock_block<mt_policy> lock(this);
    m_senders.insert(sender);
  }

  void signal_disconnect(_signal_base<mt_policy>* sender) {
    lock_block<mt_policy> lock(this);
    m_senders.erase(sender);
  }

  virtual ~has_slots() { disconnect_all(); }

  // Detaches this object from every signal it is connected to.
  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    for (auto* sender : m_senders)
      sender->slot_disconnect(this);
    m_senders.clear();
  }

 private:
  sender_set m_senders;
};

template <class mt_policy, class... Args>
class _connection_base_v {
 public:
  virtual ~_connection_base_v() {}
  virtual has_slots<mt_policy>* getdest() const = 0;
  virtual void emit(Args... args) = 0;
  virtual _connection_base_v* clone() = 0;
  virtual _connection_base_v* duplicate(has_slots<mt_policy>* pnewdest) = 0;
};

template <class dest_type, class mt_policy, class... Args>
class _connection_v : public _connection_base_v<mt_policy, Args...> {
 public:
  typedef void (dest_type::*memfun)(Args...);

  _connection_v(dest_type* pobject, memfun pmemfun)
      : m_pobject(pobject), m_pmemfun(pmemfun) {}

  _connection_base_v<mt_policy, Args...>* clone() override {
    return new _connection_v(*this);
  }
  _connection_base_v<mt_policy, Args...>* duplicate(
      has_slots<mt_policy>* pnewdest) override {
    return new _connection_v(static_cast<dest_type*>(pnewdest), m_pmemfun);
  }
  void emit(Args... args) override { (m_pobject->*m_pmemfun)(args...); }
  has_slots<mt_policy>* getdest() const override { return m_pobject; }

 private:
  dest_type* m_pobject;
  memfun m_pmemfun;
};

template <class mt_policy, class... Args>
class _signal_base_v : public _signal_base<mt_policy> {
 public:
  typedef _connection_base_v<mt_policy, Args...> connection;
  typedef std::list<connection*> connections_list;

  _signal_base_v() {}

  _signal_base_v(const _signal_base_v& s) : _signal_base<mt_policy>() {
    lock_block<mt_policy> lock(this);
    for (connection* c : s.m_connected_slots) {
      if (!c)
        continue;
      c->getdest()->signal_connect(this);
      m_connected_slots.push_back(c->clone());
    }
  }
  _signal_base_v& operator=(const _signal_base_v&) = delete;

  ~_signal_base_v() override {
    disconnect_all();
    // An emission of this signal is under way further up the stack: tell it
    // to stop touching the signal.
    if (m_destroyed)
      *m_destroyed = true;
  }

  // Connects pobject's member function; the same pair may be connected more
  // than once, and each connection is called.
  template <class desttype>
  void connect(desttype* pobject, void (desttype::*pmemfun)(Args...)) {
    lock_block<mt_policy> lock(this);
    m_connected_slots.push_back(
        new _connection_v<desttype, mt_policy, Args...>(pobject, pmemfun));
    pobject->signal_connect(this);
  }

  // Calls every connected slot in connection order.
  void operator()(Args... args) {
    this->lock();
    bool destroyed = false;
    bool* outer = m_destroyed;
    m_destroyed = &destroyed;
    ++m_emitting;
    // Nothing is unlinked while m_emitting > 0, so the position stays valid
    // across the call, and connections appended meanwhile are reached too.
    typename connections_list::iterator it = m_connected_slots.begin();
    while (it != m_connected_slots.end()) {
      if (connection* c = *it) {
        c->emit(args...);
        if (destroyed) {
          // The signal is gone: pass the news outwards and touch nothing.
          if (outer)
            *outer = true;
          return;
        }
      }
      ++it;
    }
    m_destroyed = outer;
    if (--m_emitting == 0 && m_has_removed) {
      m_connected_slots.remove(nullptr);
      m_has_removed = false;
    }
    this->unlock();
  }

  bool is_empty() const {
    for (connection* c : m_connected_slots) {
      if (c)
        return false;
    }
    return true;
  }

  // Removes every connection.
  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    for (auto it = m_connected_slots.begin(); it != m_connected_slots.end();
         ++it) {
      if (connection* c = *it) {
        c->getdest()->signal_disconnect(this);
        remove(it);
      }
    }
    unlink_removed();
  }

  // Removes the first connection to pclass.
  void disconnect(has_slots<mt_policy>* pclass) {
    lock_block<mt_policy> lock(this);
    for (auto it = m_connected_slots.begin(); it != m_connected_slots.end();
         ++it) {
      if (*it && (*it)->getdest() == pclass) {
        remove(it);
        unlink_removed();
        // pclass keeps this signal on record while other connections to it
        // remain, so its destruction still removes them.
        if (!connected_to(pclass))
          pclass->signal_disconnect(this);
        return;
      }
    }
  }

  void slot_disconnect(has_slots<mt_policy>* pslot) override {
    lock_block<mt_policy> lock(this);
    for (auto it = m_connected_slots.begin(); it != m_connected_slots.end();
         ++it) {
      if (*it && (*it)->getdest() == pslot)
        remove(it);
    }
    unlink_removed();
  }

  void slot_duplicate(const has_slots<mt_policy>* oldtarget,
                      has_slots<mt_policy>* newtarget) override {
    lock_block<mt_policy> lock(this);
    connections_list added;
    for (connection* c : m_connected_slots) {
      if (c && c->getdest() == oldtarget)
        added.push_back(c->duplicate(newtarget));
    }
    m_connected_slots.splice(m_connected_slots.end(), added);
  }

 private:
  bool connected_to(has_slots<mt_policy>* pclass) const {
    for (connection* c : m_connected_slots) {
      if (c && c->getdest() == pclass)
        return true;
    }
    return false;
  }
  // Deletes the connection but leaves its list entry (now null) in place.
  void remove(typename connections_list::iterator it) {
    delete *it;
    *it = nullptr;
    m_has_removed = true;
  }
  // Unlinks removed entries unless an emission is walking the list.
  void unlink_removed() {
    if (m_emitting == 0 && m_has_removed) {
      m_connected_slots.remove(nullptr);
      m_has_removed = false;
    }
  }

  connections_list m_connected_slots;  // owned; null = removed, not unlinked
  int m_emitting = 0;                  // depth of emissions in progress
  bool m_has_removed = false;
  bool* m_destroyed = nullptr;         // set by ~_signal_base_v mid-emission
};

template <class mt_policy = single_threaded>
using _signal_base0 = _signal_base_v<mt_policy>;
template <class a1, class mt_policy = single_threaded>
using _signal_base1 = _signal_base_v<mt_policy, a1>;
template <class a1, class a2, class mt_policy = single_threaded>
using _signal_base2 = _signal_base_v<mt_policy, a1, a2>;
template <class a1, class a2, class a3, class mt_policy = single_threaded>
using _signal_base3 = _signal_base_v<mt_policy, a1, a2, a3>;
template <class a1, class a2, class a3, class a4,
          class mt_policy = single_threaded>
using _signal_base4 = _signal_base_v<mt_policy, a1, a2, a3, a4>;
template <class a1, class a2, class a3, class a4, class a5,
          class mt_policy = single_threaded>
using _signal_base5 = _signal_base_v<mt_policy, a1, a2, a3, a4, a5>;
template <class a1, class a2, class a3, class a4, class a5, class a6,
          class mt_policy = single_threaded>
using _signal_base6 = _signal_base_v<mt_policy, a1, a2, a3, a4, a5, a6>;

template <class mt_policy = single_threaded>
class signal0 : public _signal_base0<mt_policy> {};
template <class a1, class mt_policy = single_threaded>
class signal1 : public _signal_base1<a1, mt_policy> {};
template <class a1, class a2, class mt_policy = single_threaded>
class signal2 : public _signal_base2<a1, a2, mt_policy> {};
template <class a1, class a2, class a3, class mt_policy = single_threaded>
class signal3 : public _signal_base3<a1, a2, a3, mt_policy> {};
template <class a1, class a2, class a3, class a4,
          class mt_policy = single_threaded>
class signal4 : public _signal_base4<a1, a2, a3, a4, mt_policy> {};
template <class a1, class a2, class a3, class a4, class a5,
          class mt_policy = single_threaded>
class signal5 : public _signal_base5<a1, a2, a3, a4, a5, mt_policy> {};
template <class a1, class a2, class a3, class a4, class a5, class a6,
          class mt_policy = single_threaded>
class signal6 : public _signal_base6<a1, a2, a3, a4, a5, a6, mt_policy> {};

}  // namespace sigslot
