/*
 * Keeps one record per bare JID with its wrong-code count, the time of its last wrong code and the
 * earliest time its next code may be compared. OnWrongCode prunes stale records, and when full the
 * oldest one, then sets the delay. WaitMs reads that delay and OnRightCode drops the record.
 */
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/wrongcodethrottle.h"

#include "talk/base/timeutils.h"
#include "talk/xmpp/jid.h"

std::string WrongCodeThrottle::Key(const std::string& peer) {
  buzz::Jid jid(peer);
  // A string that is not a valid JID is its own key.
  return jid.IsValid() ? jid.BareJid().Str() : peer;
}

void WrongCodeThrottle::ForgetOld(uint32 now) {
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    if (talk_base::TimeDiff(now, it->second.last) >= kForgetMs)
      it = m_peers.erase(it);
    else
      ++it;
  }
}

int WrongCodeThrottle::WaitMs(const std::string& peer) {
  auto it = m_peers.find(Key(peer));
  if (it == m_peers.end())
    return 0;
  int left = talk_base::TimeDiff(it->second.allowed_at, talk_base::Time());
  return left > 0 ? left : 0;
}

void WrongCodeThrottle::OnWrongCode(const std::string& peer) {
  uint32 now = talk_base::Time();
  ForgetOld(now);
  std::string key = Key(peer);
  auto it = m_peers.find(key);
  if (it == m_peers.end()) {
    if (m_peers.size() >= kMaxPeers) {
      auto oldest = m_peers.begin();
      for (auto p = m_peers.begin(); p != m_peers.end(); ++p) {
        // oldest ends on the record whose last wrong code is earliest.
        if (talk_base::TimeDiff(oldest->second.last, p->second.last) > 0)
          oldest = p;
      }
      m_peers.erase(oldest);
    }
    it = m_peers.emplace(key, Record()).first;
  }
  Record& r = it->second;
  ++r.failures;
  r.last = now;
  int over = r.failures - kFreeFailures;
  if (over <= 0) {
    r.allowed_at = now;
    return;
  }
  // For example, the fifth wrong code gives over 2, so the delay doubles once to 2000 ms; after
  // 512000 ms the cap gives 600000 ms.
  int delay = kFirstDelayMs;
  for (int i = 1; i < over && delay < kMaxDelayMs; ++i)
    delay *= 2;
  if (delay > kMaxDelayMs)
    delay = kMaxDelayMs;
  r.allowed_at = now + static_cast<uint32>(delay);
}

void WrongCodeThrottle::OnRightCode(const std::string& peer) {
  m_peers.erase(Key(peer));
}
