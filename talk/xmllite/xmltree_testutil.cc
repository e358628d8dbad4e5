/*
 * Generates random element trees from small fixed tables of namespaces, local names and text
 * pieces, and compares two trees structurally for the round-trip tests. RandomTree recurses
 * through RandomElement, which draws every choice from the caller's std::mt19937 through Pick, so
 * a fixed seed gives a fixed tree. TreeDifference walks both trees in step and reports the first
 * mismatch as a short message, using Describe to name elements and attributes.
 */
#include "talk/xmllite/xmltree_testutil.h"

#include <sstream>
#include <vector>

#include "talk/xmllite/xmlconstants.h"

namespace buzz {
namespace testing {

namespace {

// Writes a name as {namespace}local, e.g. {jabber:client}iq.
std::string Describe(const QName& name) {
  return "{" + name.Namespace() + "}" + name.LocalPart();
}

// Uniform over [0, n-1]; n must be at least 1, since n - 1 wraps around for 0.
size_t Pick(std::mt19937* rng, size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(*rng);
}

const char* const kNamespaces[] = {
    "",                        // no namespace
    "jabber:client",           // "cli"
    "urn:example:client",      // "cli" as well: forces "cli2"
    "rk:filemanager",          // "fil"
    "http://example.org/a.xml",  // short dotted suffix dropped: "a"
    "1234:5678",               // no letters: "ns"
    "urn:xmlfoo",              // reserved start: "ns"
    "q\"<&>u",                 // markup characters in the URI itself
};

const char* const kLocalNames[] = {"iq", "query", "item", "body", "a", "x-y",
                                   "b.c", "_u"};

std::string RandomText(std::mt19937* rng) {
  static const char* const pieces[] = {
      "a", "text", " ", "<", ">", "&", "\"", "'", "]]>", "\n", "\t", "\r\n",
      "\xC3\xA9", "\xE4\xB8\xAD", "&amp;", "x"};
  std::string text;
  // Between 0 and 5 pieces, so the text may be empty.
  size_t n = Pick(rng, 6);
  for (size_t i = 0; i < n; ++i)
    text += pieces[Pick(rng, sizeof(pieces) / sizeof(pieces[0]))];
  return text;
}

XmlElement* RandomElement(std::mt19937* rng, int depth) {
  const size_t kNs = sizeof(kNamespaces) / sizeof(kNamespaces[0]);
  const size_t kNames = sizeof(kLocalNames) / sizeof(kLocalNames[0]);
  QName name(kNamespaces[Pick(rng, kNs)], kLocalNames[Pick(rng, kNames)]);
  // One element in three gets the default-namespace flag; then zero to three attributes are drawn.
  XmlElement* element = new XmlElement(name, Pick(rng, 3) == 0);

  size_t attrs = Pick(rng, 4);
  for (size_t i = 0; i < attrs; ++i) {
    // Attributes skip the empty namespace's entry 0 half the time so that
    // qualified ones are common.
    std::string ns = kNamespaces[Pick(rng, 2) ? Pick(rng, kNs) : 0];
    QName attr_name(ns, kLocalNames[Pick(rng, kNames)]);
    // A drawn name equal to QN_XMLNS, or one already on the element, is dropped, so an element can
    // end up with fewer attributes than were drawn.
    if (attr_name == QN_XMLNS || element->HasAttr(attr_name))
      continue;
    element->AddAttr(attr_name, RandomText(rng));
  }

  // At depth 0 the element gets no children; otherwise it gets 0 to 4, each either text or an
  // element one level shallower, so a tree has at most max_depth + 1 levels.
  if (depth > 0) {
    size_t children = Pick(rng, 5);
    for (size_t i = 0; i < children; ++i) {
      if (Pick(rng, 2))
        element->AddText(RandomText(rng));
      else
        element->AddElement(RandomElement(rng, depth - 1));
    }
  }
  return element;
}

bool IsDeclaration(const XmlAttr* attr) {
  return attr->Name() == QN_XMLNS || attr->Name().Namespace() == NS_XMLNS;
}

// With skip false the pointer comes back unchanged; null passes through.
const XmlAttr* SkipDeclarations(const XmlAttr* attr, bool skip) {
  while (skip && attr && IsDeclaration(attr))
    attr = attr->NextAttr();
  return attr;
}

}  // namespace

// Checks names, then CDATA flags, attributes pair by pair, leftover attributes, children pair by
// pair and leftover children; the first mismatch is returned. E.g. if a has attributes x and y and
// b only x, the loop stops with aa at y and reports the attribute count.
std::string TreeDifference(const XmlElement* a, const XmlElement* b,
                           bool ignore_declarations) {
  const bool skip = ignore_declarations;
  if (a->Name() != b->Name())
    return "name " + Describe(a->Name()) + " vs " + Describe(b->Name());
  if (a->IsCDATA() != b->IsCDATA())
    return "CDATA flag of " + Describe(a->Name());
  const XmlAttr* aa = SkipDeclarations(a->FirstAttr(), skip);
  const XmlAttr* ba = SkipDeclarations(b->FirstAttr(), skip);
  for (; aa && ba; aa = SkipDeclarations(aa->NextAttr(), skip),
                   ba = SkipDeclarations(ba->NextAttr(), skip)) {
    if (aa->Name() != ba->Name())
      return "attribute " + Describe(aa->Name()) + " vs " +
             Describe(ba->Name());
    if (aa->Value() != ba->Value())
      return "value of " + Describe(aa->Name()) + ": '" + aa->Value() +
             "' vs '" + ba->Value() + "'";
  }
  if (aa || ba)
    return "attribute count of " + Describe(a->Name());
  const XmlChild* ac = a->FirstChild();
  const XmlChild* bc = b->FirstChild();
  for (; ac && bc; ac = ac->NextChild(), bc = bc->NextChild()) {
    if (ac->IsText() != bc->IsText())
      return "child kind under " + Describe(a->Name());
    if (ac->IsText()) {
      if (ac->AsText()->Text() != bc->AsText()->Text())
        return "text '" + ac->AsText()->Text() + "' vs '" +
               bc->AsText()->Text() + "'";
    } else {
      // The flag is passed down so declarations are skipped at every level.
      std::string diff =
          TreeDifference(ac->AsElement(), bc->AsElement(), skip);
      if (!diff.empty())
        return diff;
    }
  }
  if (ac || bc)
    return "child count of " + Describe(a->Name());
  return std::string();
}

XmlElement* RandomTree(std::mt19937* rng, int max_depth) {
  return RandomElement(rng, max_depth);
}

}  // namespace testing
}  // namespace buzz
