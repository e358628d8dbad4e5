#pragma once
// The answer IQ that the service's extension handlers (the remote file
// manager, the stream proxy) send to a peer: an `iq` with `id` (written even
// when empty), `type` and, when not empty, `to`, holding one element
// {ns, name} that declares its namespace as default, with the given
// attributes (no namespace) and children {ns, key} whose text is the value,
// each in ascending key order; empty keys are skipped. Any thread.

#include <map>
#include <string>

std::string ComposeRKIQ(const char* id, const char* to, const char* type,
                        const char* name, const char* ns,
                        const std::map<std::string, std::string>& attributes,
                        const std::map<std::string, std::string>& children);
