#pragma once

// Paths, names, digests and dates the application needs of its platform.

#include <stdint.h>

#include <string>

#include <json/json.h>

namespace rkapp {

// $XDG_CONFIG_HOME/rokva, or ~/.config/rokva.
std::string ConfigDirectory();
// $XDG_DOCUMENTS_DIR, or ~/Documents.
std::string DocumentsDirectory();
// The home folder: $HOME, or the password entry of the effective user.
std::string HomeDirectory();
// getlogin(), or the name in the password entry of the effective user when
// there is no controlling terminal; empty when neither is known.
std::string LoginName();
// mkdir -p; true when the folder exists afterwards.
bool MakeDirectories(const std::string& path);
// Creates and opens (read-write, close-on-exec) a file of a new name in the
// folder, a name that no file had: never one that exists, whatever is
// there. The mode is 0666 less the umask. Answers the descriptor and sets
// *path, or -1 with errno set.
int CreateNewFileIn(const std::string& folder, std::string* path);
// The folder where this system keeps the people's home folders: the
// application's "/Users" of the Mac.
std::string UsersFolder();

// MD5 of the bytes as 32 lower-case hexadecimal characters.
std::string Md5Hex(const std::string& bytes);

// Whole seconds since 1970-01-01 00:00 UTC.
int64_t SecondsSince1970();

// JSON text to a value; false (and *out untouched) when it is not JSON.
bool ParseJson(const std::string& text, Json::Value* out);
// A value as compact JSON text, without blanks or a line end.
std::string CompactJson(const Json::Value& value);

}  // namespace rkapp

namespace rkapp {
// The text as a JSON string literal, quotes included: '"' and '\' escaped,
// control characters as \n, \t ... or \u00XX; other bytes unchanged.
std::string JsonQuote(const std::string& text);
// The text for an XML attribute value or character data: '&', '<', '>', '"'
// and '\'' as entities; other bytes unchanged.
std::string XmlEscape(const std::string& text);
}  // namespace rkapp
