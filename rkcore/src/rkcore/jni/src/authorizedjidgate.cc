/*
 * Remembers full JIDs that were granted access for a limited time, behind one mutex. Authorize and
 * IsAuthorized each first purge entries older than the lifetime. When a new JID would go past the
 * cap, the oldest grant is evicted, and authorizing a JID again refreshes its time.
 */
#include "rkcore/src/rkcore/jni/src/authorizedjidgate.h"

#include "talk/base/timeutils.h"
#include "talk/xmpp/jid.h"

AuthorizedJidGate::AuthorizedJidGate(int lifetime_ms, size_t max_entries)
    : m_nLifetimeMs(lifetime_ms),
      m_nMaxEntries(max_entries > 0 ? max_entries : 1) {}

std::string AuthorizedJidGate::Key(const std::string& jid) {
  buzz::Jid parsed(jid);
  // Only a valid JID with a resource gets a key. The empty key marks a rejected JID, which
  // Authorize never stores.
  if (!parsed.IsValid() || parsed.resource().empty())
    return std::string();
  return parsed.Str();
}

void AuthorizedJidGate::DropExpiredLocked(uint32 now) {
  for (auto it = m_granted.begin(); it != m_granted.end();) {
    if (talk_base::TimeDiff(now, it->second) >= m_nLifetimeMs)
      it = m_granted.erase(it);
    else
      ++it;
  }
}

void AuthorizedJidGate::Authorize(const std::string& full_jid) {
  std::string key = Key(full_jid);
  if (key.empty())
    return;
  uint32 now = talk_base::Time();
  std::lock_guard<std::mutex> lock(m_lock);
  DropExpiredLocked(now);
  if (m_granted.count(key) == 0 && m_granted.size() >= m_nMaxEntries) {
    auto oldest = m_granted.begin();
    // A linear scan that compares the 32-bit millisecond stamps by their signed difference from
    // TimeDiff rather than by value.
    for (auto it = m_granted.begin(); it != m_granted.end(); ++it) {
      if (talk_base::TimeDiff(oldest->second, it->second) > 0)
        oldest = it;
    }
    m_granted.erase(oldest);
  }
  m_granted[key] = now;
}

bool AuthorizedJidGate::IsAuthorized(const std::string& full_jid) {
  std::string key = Key(full_jid);
  if (key.empty())
    return false;
  uint32 now = talk_base::Time();
  std::lock_guard<std::mutex> lock(m_lock);
  DropExpiredLocked(now);
  return m_granted.count(key) != 0;
}

void AuthorizedJidGate::Revoke(const std::string& full_jid) {
  std::lock_guard<std::mutex> lock(m_lock);
  // An unparsable JID gives the empty key, so nothing is erased.
  m_granted.erase(Key(full_jid));
}

void AuthorizedJidGate::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_granted.clear();
}

size_t AuthorizedJidGate::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_granted.size();
}
