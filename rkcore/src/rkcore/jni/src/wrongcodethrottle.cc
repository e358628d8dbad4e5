#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"

#include <string.h>
#include <strings.h>

#include <iterator>

#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/md5.h"
#include "talk/base/timeutils.h"
#include "talk/xmpp/jid.h"

WrongCodeThrottle::WrongCodeThrottle() {
  // Keyed, so that nobody can pick an account whose digest is another's and
  // so have that account wait for its own wrong codes.
  for (size_t i = 0; i < sizeof(m_key); i += sizeof(uint32)) {
    uint32 part = talk_base::CreateRandomId();
    memcpy(m_key + i, &part, sizeof(part));
  }
}

uint64 WrongCodeThrottle::Key(const std::string& peer) const {
  buzz::Jid jid(peer);
  const std::string bare = jid.IsValid() ? jid.BareJid().Str() : peer;
  talk_base::MD5Context context;
  talk_base::MD5Init(&context);
  talk_base::MD5Update(&context, m_key, sizeof(m_key));
  talk_base::MD5Update(&context, reinterpret_cast<const uint8*>(bare.data()),
                       static_cast<uint32>(bare.size()));
  uint8 digest[16];
  talk_base::MD5Final(digest, &context);
  uint64 key;
  memcpy(&key, digest, sizeof(key));
  return key;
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

int WrongCodeThrottle::DelayMs(int failures) {
  int over = failures - kFreeFailures;
  if (over <= 0)
    return 0;
  int delay = kFirstDelayMs;
  for (int i = 1; i < over && delay < kMaxDelayMs; ++i)
    delay *= 2;
  return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}

void WrongCodeThrottle::ForgetOld(uint64 now) {
  while (!m_records.empty() && now >= m_records.front().last &&
         now - m_records.front().last >= static_cast<uint64>(kForgetMs)) {
    m_index.erase(m_records.front().key);
    m_records.pop_front();
  }
  if (m_shared.failures > 0 && now >= m_shared.last &&
      now - m_shared.last >= static_cast<uint64>(kForgetMs))
    m_shared = Record();
}

int WrongCodeThrottle::LeftMs(const Record& r, uint64 now) {
  const uint64 allowed_at = r.last + DelayMs(r.failures);
  if (now >= allowed_at)
    return 0;
  // A clock set back (tests only) must not make the wait longer than any
  // delay this throttle gives.
  const uint64 left = allowed_at - now;
  return left < static_cast<uint64>(kMaxDelayMs) ? static_cast<int>(left)
                                                 : kMaxDelayMs;
}

void WrongCodeThrottle::Count(Record* r, uint64 now) {
  if (r->failures <= kFreeFailures + 32)  // the longest delay long since
    ++r->failures;
  r->last = now;
}

int WrongCodeThrottle::WaitMs(const std::string& peer) {
  const uint64 now = talk_base::TimeMs64();
  ForgetOld(now);
  const uint64 key = Key(peer);
  auto it = m_index.find(key);
  if (it != m_index.end())
    return LeftMs(*it->second, now);
  if (m_beyond.MayContain(key, now))
    return LeftMs(m_shared, now);
  return 0;
}

void WrongCodeThrottle::OnWrongCode(const std::string& peer) {
  const uint64 now = talk_base::TimeMs64();
  ForgetOld(now);
  const uint64 key = Key(peer);
  auto it = m_index.find(key);
  if (it == m_index.end()) {
    if (m_index.size() >= kMaxPeers || m_beyond.MayContain(key, now)) {
      // Full of accounts that failed within the hour (see the header for
      // why none of them makes room), or an account already beyond it.
      if (m_unheld++ % 100 == 0)
        LOG(LS_WARNING) << "wrong code beyond the " << kMaxPeers
                        << " accounts held: all such accounts wait together ("
                        << m_unheld << " wrong codes)";
      m_beyond.Add(key, now);
      if (m_shared.failures < kFreeFailures)
        m_shared.failures = kFreeFailures;
      Count(&m_shared, now);
      return;
    }
    Record fresh;
    fresh.key = key;
    m_records.push_back(fresh);
    it = m_index.emplace(key, std::prev(m_records.end())).first;
  }
  Count(&*it->second, now);
  m_records.splice(m_records.end(), m_records, it->second);
}

void WrongCodeThrottle::OnRightCode(const std::string& peer) {
  auto it = m_index.find(Key(peer));
  if (it == m_index.end())
    return;
  m_records.erase(it->second);
  m_index.erase(it);
}
