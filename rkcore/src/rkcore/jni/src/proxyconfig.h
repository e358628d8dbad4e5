#pragma once

// The process-wide proxy settings that the sign-in reads before it creates
// the XMPP client. Nothing writes them, so proxies are off; read-only, so no
// lock.

struct tagProxyConfig {
  tagProxyConfig() {}

  int nEnable;              // 1: use the proxy below; any other value: none
  char szReserved[260];     // not read
  int nType;                // a talk_base::ProxyType value
  char szHost[256];         // zero-terminated host name or address
  int nPort;
  char szUser[256];         // empty: no proxy authentication
  char szPassword[256];
};

// Zero-initialised static storage: every field is 0 at start.
extern tagProxyConfig g_proxyCfg;
