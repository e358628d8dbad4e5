#pragma once
// The stream proxy's peer-facing texts, read and written in one place: the
// "rk:streamproxy" query IQ (read by the serving side), the answer codes, the
// `streamproxy` tunnel description (written by the client, read by the
// serving side), the client's key and its extend info.
//
// The serving side reads the description strictly, because it decides where
// this computer opens a TCP connection: the id must be a whole unsigned
// 32-bit decimal, the address a whole dotted IPv4 address and the port a
// whole decimal from 1 to 65535. Anything else is refused, never guessed.
//
// Plain functions without state; any thread.

#include <string>

namespace buzz {
class XmlElement;
}

// What a stream-proxy IQ asks.
struct StreamProxyQuery {
  enum Act { E_ACT_QUERY, E_ACT_REQUEST };
  Act act = E_ACT_QUERY;
  std::string id;    // the IQ's id, "" when absent
  std::string from;  // the IQ's from, "" when absent
  std::string key;   // the first `key` child's text
  std::string ip;    // "" without `info`; "127.0.0.1" when `info` has no ip
  int port = 0;      // the leading decimal of `info`'s port, else 0
};

// False when the stanza holds no `query` in "rk:streamproxy" or its `act` is
// neither "query" nor "request": not the stream proxy's to consume.
bool ReadStreamProxyQuery(const buzz::XmlElement* stanza,
                          StreamProxyQuery* out);

// The `ret` text of an answer code: 0 "accept", 1 "authorized",
// -1 "refused", -2 "unauthorized", any other "".
const char* StreamProxyRetText(int code);

// A tunnel description as the serving side accepts it.
struct StreamProxyDescription {
  unsigned int task_id = 0;
  std::string token;
  std::string ip = "127.0.0.1";
  int port = 0;
};

enum StreamProxyDescriptionResult {
  // Not a `streamproxy` element in "rk:streamproxy" (or not XML at all):
  // the stream proxy does not claim it.
  E_DESCRIPTION_NOT_OURS = 0,
  E_DESCRIPTION_OK = 1,
  // Claimed, but to be declined:
  E_DESCRIPTION_NO_TOKEN = 2,
  E_DESCRIPTION_BAD_ID = 3,
  E_DESCRIPTION_BAD_ADDRESS = 4,
  E_DESCRIPTION_BAD_PORT = 5,
};

// Reads `text`; out is filled only for E_DESCRIPTION_OK. A missing `info`
// or `port` gives no valid port; a missing `ip` means 127.0.0.1.
StreamProxyDescriptionResult ParseStreamProxyDescription(
    const std::string& text, StreamProxyDescription* out);

// The description the client puts into its tunnel: `streamproxy` with `id`,
// `token` and `info` (ip, port), the namespace declared as default.
std::string WriteStreamProxyDescription(unsigned int task_id,
                                        const std::string& token,
                                        const std::string& ip, int port);

// The client's key as it travels: "" stays "", 32 characters are kept as
// they are, any other text becomes its MD5_32.
std::string NormalizeStreamProxyKey(const std::string& key);

// The client's extend info, a JSON object {"ip": string, "port": integer}:
// ip is "127.0.0.1" and port -1 unless the text parses and holds them with
// those types. True when the address came from the text.
bool ReadStreamProxyExtendInfo(const std::string& info, std::string* ip,
                               int* port);

// True for a whole decimal from 0 to 4294967295 (no sign, no blanks).
bool ParseWholeUnsigned(const std::string& text, unsigned int* out);
// True for a whole dotted IPv4 address ("10.0.0.1"; no names, no blanks).
bool IsDottedIPv4(const std::string& text);
