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
