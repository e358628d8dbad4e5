#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"

#include <strings.h>

#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/logging.h"
#include "talk/base/timeutils.h"
#include "talk/xmpp/jid.h"

std::string WrongCodeThrottle::Key(const std::string& peer) {
  buzz::Jid jid(peer);
  return jid.IsValid() ? jid.BareJid().Str() : peer;
}

bool WrongCodeThrottle::CodeMatches(const std::string& own,
                                    const std::string& code) {
  if (own.empty() || strcasecmp(own.c_str(), MD5_32("").c_str()) == 0)
    return false;
  return strcasecmp(own.c_str(), code.c_str()) == 0;
}

bool WrongCodeThrottle::Refuses(const std::string& peer) {
  int wait = WaitMs(peer);
  if (wait <= 0)
    return false;
  // One line per hundred, so that a flood does not become a log flood. The
  // JID is the server's stamp, valid text; anything else is not printed.
  if (m_refused++ % 100 == 0) {
    buzz::Jid jid(peer);
    LOG(LS_WARNING) << "code from "
                    << (jid.IsValid() ? jid.Str() : std::string("(no JID)"))
                    << " not compared: " << wait
                    << " ms left after wrong codes (" << m_refused
                    << " not compared)";
  }
  return true;
}

bool WrongCodeThrottle::Check(const std::string& peer, const std::string& own,
                              const std::string& code) {
  if (Refuses(peer))
    return false;
  ++m_compared;
  if (CodeMatches(own, code)) {
    OnRightCode(peer);
    return true;
  }
  OnWrongCode(peer);
  return false;
}

WrongCodeThrottle::Record* WrongCodeThrottle::Find(const std::string& key) {
  auto it = m_peers.find(key);
  if (it != m_peers.end())
    return &it->second;
  return m_shared.failures > 0 ? &m_shared : nullptr;
}

void WrongCodeThrottle::ForgetOld(uint32 now) {
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    if (talk_base::TimeDiff(now, it->second.last) >= kForgetMs)
      it = m_peers.erase(it);
    else
      ++it;
  }
  if (m_shared.failures > 0 &&
      talk_base::TimeDiff(now, m_shared.last) >= kForgetMs)
    m_shared = Record();
}

int WrongCodeThrottle::WaitMs(const std::string& peer) {
  const Record* r = Find(Key(peer));
  if (r == nullptr)
    return 0;
  int left = talk_base::TimeDiff(r->allowed_at, talk_base::Time());
  return left > 0 ? left : 0;
}

void WrongCodeThrottle::OnWrongCode(const std::string& peer) {
  uint32 now = talk_base::Time();
  ForgetOld(now);
  std::string key = Key(peer);
  Record* r;
  auto it = m_peers.find(key);
  if (it != m_peers.end())
    r = &it->second;
  else if (m_peers.size() < kMaxPeers)
    r = &m_peers.emplace(key, Record()).first->second;
  else
    r = &m_shared;  // pushing a peer out would give it its free codes again
  ++r->failures;
  r->last = now;
  int over = r->failures - kFreeFailures;
  if (over <= 0) {
    r->allowed_at = now;
    return;
  }
  int delay = kFirstDelayMs;
  for (int i = 1; i < over && delay < kMaxDelayMs; ++i)
    delay *= 2;
  if (delay > kMaxDelayMs)
    delay = kMaxDelayMs;
  r->allowed_at = now + static_cast<uint32>(delay);
}

void WrongCodeThrottle::OnRightCode(const std::string& peer) {
  // The shared record stays: the others who share it have not been right.
  m_peers.erase(Key(peer));
}
