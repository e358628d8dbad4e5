#pragma once

// Random JSON values for the writer and reader tests.

#include <json/value.h>

#include <random>
#include <string>

namespace rkjson_test {

// A byte string without zero bytes, built from pieces that stress the quoting
// rules: multi-byte UTF-8 characters, GB double-byte characters, quotes,
// backslashes, control bytes, lone high bytes and plain ASCII, in any order.
std::string RandomText(std::mt19937& rng, size_t maxPieces);

// Printable ASCII plus the escaped control bytes: text that jsoncpp's own
// writers quote exactly as ours do.
std::string RandomPlainText(std::mt19937& rng, size_t maxLen);

// A random tree of objects, arrays, strings, integers, booleans and nulls, at
// most depth levels deep, with strings from the generator given.
Json::Value RandomValue(std::mt19937& rng, int depth, bool plainStrings);

}  // namespace rkjson_test
