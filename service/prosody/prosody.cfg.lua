-- Configuration of the local stand-in for the service's XMPP server.
-- scripts/local-service.sh sets the RK_SERVICE_* variables and starts prosody
-- with this file; nothing here names an outside host.

local run_dir   = ENV_RK_SERVICE_DIR or error("RK_SERVICE_DIR is not set")
local domain    = ENV_RK_SERVICE_DOMAIN or "rokva.test"
local c2s_port  = tonumber(ENV_RK_SERVICE_PORT or "") or error("RK_SERVICE_PORT is not set")
local self_ip   = ENV_RK_SERVICE_IP or "127.0.0.1"

data_path = run_dir .. "/data"
certificates = run_dir -- no TLS: nothing is read from here
plugin_paths = { ENV_RK_SERVICE_MODULES or error("RK_SERVICE_MODULES is not set") }

-- Loopback only, one plain client port, nothing else listening.
interfaces = { self_ip }
local_interfaces = { self_ip }
c2s_ports = { c2s_port }
c2s_interfaces = { self_ip }
s2s_ports = { }
component_ports = { }
http_ports = { }
https_ports = { }
c2s_direct_tls_ports = { }

-- The client speaks the stream in clear text with SASL PLAIN.
c2s_require_encryption = false
s2s_require_encryption = false
allow_unencrypted_plain_auth = true
authentication = "internal_plain"
allow_registration = false

modules_enabled = {
  "roster"; "saslauth"; "disco"; "ping"; "presence"; "message"; "iq";
  "rokva";
}
modules_disabled = { "tls"; "s2s"; "offline"; "c2s_direct_tls" }

-- Tests and CI run as root; prosody would otherwise refuse to start.
run_as_root = true

-- Several instances run at once, each in the foreground under the script.
pidfile = run_dir .. "/prosody.pid"
log = { { levels = { min = ENV_RK_SERVICE_LOG_LEVEL or "info" }, to = "console" } }
statistics = nil

-- Server records that mod_rokva hands out in the STUN and relay information
-- answer: the local service's own addresses.
rokva_port_info = {
  "stun.ip=" .. self_ip .. ",stun.port=" .. (ENV_RK_SERVICE_STUN_PORT or "3478");
  "relay.ip=" .. self_ip
    .. ",relay.udp_port=" .. (ENV_RK_SERVICE_RELAY_UDP_PORT or "3478")
    .. ",relay.tcp_port=" .. (ENV_RK_SERVICE_RELAY_TCP_PORT or "3478")
    .. ",relay.ssltcp_port=" .. (ENV_RK_SERVICE_RELAY_SSLTCP_PORT or "3479")
    .. ",username=rokva,password=rokva-relay";
}

VirtualHost(domain)
