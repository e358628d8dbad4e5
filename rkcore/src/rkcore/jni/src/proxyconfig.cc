/*
 * Defines the one proxy-settings object the header declares; static storage zeroes it.
 */
#include "rkcore/src/rkcore/jni/src/proxyconfig.h"

tagProxyConfig g_proxyCfg;
