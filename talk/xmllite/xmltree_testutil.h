#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "talk/xmllite/xmlelement.h"

namespace buzz {
namespace testing {

// Empty when the two trees have equal names, attributes (in order), children
// (in order, texts compared byte for byte) and CDATA flags; otherwise a short
// description of the first difference. With `ignore_declarations` namespace
// declaration attributes ("xmlns" and "xmlns:p") are left out on both sides,
// since a printed tree gains the declarations the printer adds.
std::string TreeDifference(const XmlElement* a, const XmlElement* b,
                           bool ignore_declarations = false);

// A random tree that printing can represent: names from a few namespaces that
// collide on their suggested prefixes, default and prefixed declarations,
// namespaced attributes, and texts and values with markup characters, line
// ends and UTF-8. `max_depth` bounds the nesting. Owned by the caller.
XmlElement* RandomTree(std::mt19937* rng, int max_depth);

}  // namespace testing
}  // namespace buzz
