-- The service server's own features that plain XMPP lacks.
--
-- STUN and relay information: an IQ get holding an empty
-- <query xmlns='classic:jingleinfo'/> is answered with the server records of
-- the option rokva_port_info, each in a <server> element of an unqualified
-- <p2p> container, the form the service's server uses.

local st = require "util.stanza";

local NS_JINGLE_INFO = "classic:jingleinfo";

local function port_info()
	return module:get_option_array("rokva_port_info", {});
end

local function answer_port_info(event)
	local stanza = event.stanza;
	if stanza.attr.type ~= "get" then
		return; -- pushes from clients are not ours to answer
	end
	local reply = st.reply(stanza):tag("query", { xmlns = NS_JINGLE_INFO })
		:tag("p2p", { xmlns = "" });
	for _, record in ipairs(port_info()) do
		reply:tag("server", { xmlns = "" }):text(record):up();
	end
	event.origin.send(reply);
	return true;
end

-- A query with no "to" reaches prosody as an IQ to the sender's own account
-- ("self"); one addressed to the domain arrives as a host IQ.
module:hook("iq/host/" .. NS_JINGLE_INFO .. ":query", answer_port_info);
module:hook("iq/self/" .. NS_JINGLE_INFO .. ":query", answer_port_info);

-- Keep-alive: the client writes a raw top-level <ping/> into its stream every
-- few minutes. Stock prosody answers any non-stanza element with an
-- unsupported-stanza-type stream error and closes the stream; the service
-- swallows it. RK_SERVICE_SWALLOW_PING=0 restores the stock behaviour (for
-- tests that show the difference).

local filters = require "util.filters";
local jid_util = require "util.jid";

local swallow_ping = os.getenv("RK_SERVICE_SWALLOW_PING") ~= "0";

local function drop_keepalive(stanza)
	if stanza.name == "ping" and #stanza.tags == 0
		and (stanza.attr.xmlns == nil or stanza.attr.xmlns == "jabber:client") then
		return nil;
	end
	return stanza;
end

local function filter_session(session)
	if swallow_ping and tostring(session.type):match("^c2s") then
		filters.add_filter(session, "stanzas/in", drop_keepalive);
	end
end

filters.add_filter_hook(filter_session);

function module.unload()
	filters.remove_filter_hook(filter_session);
end

-- The probe: a presence of type "probe" holding <u xmlns="ovra:probe">nonce</u>
-- asks which resources of the addressed account are online. The service
-- answers the sender with a presence of type "probe" that echoes the nonce and
-- lists one item per online resource. An account with no resource online gets
-- no answer, so the prober times out.

local NS_PROBE = "ovra:probe";

local function answer_probe(event)
	local origin, stanza = event.origin, event.stanza;
	if stanza.attr.type ~= "probe" then
		return;
	end
	local u = stanza:get_child("u", NS_PROBE);
	if not u then
		return; -- an ordinary presence probe
	end
	local bare = jid_util.bare(stanza.attr.to or "");
	local node = jid_util.split(bare);
	local account = bare and prosody.bare_sessions[bare];
	if not account or not next(account.sessions) then
		return true;
	end
	local reply = st.presence({ from = bare, to = origin.full_jid, type = "probe" })
		:tag("u", { xmlns = NS_PROBE }):text(u:get_text() or ""):up()
		:tag("items", { xmlns = NS_PROBE });
	for _, session in pairs(account.sessions) do
		if session.full_jid then
			reply:tag("item", { jid = session.full_jid, name = node or "",
				type = "", app_type = "", app_ver = "" }):up();
		end
	end
	origin.send(reply);
	return true;
end

module:hook("pre-presence/bare", answer_probe, 10);
module:hook("pre-presence/full", answer_probe, 10);
