#pragma once

#include <set>
#include <string>
#include <vector>

namespace cricket {

// The polymorphic base of every content description (the tunnel description
// is the one in this system). Always deleted through the base.
class ContentDescription {
 public:
  virtual ~ContentDescription() {}
};

// One content of a session. Copies share the description; the record never
// owns it.
struct ContentInfo {
  ContentInfo(const std::string& name, const std::string& type,
              const ContentDescription* description)
      : name(name), type(type), description(description) {}
  std::string name;
  // The namespace URI of the content's description element.
  std::string type;
  const ContentDescription* description;
};

typedef std::vector<ContentInfo> ContentInfos;

// The first content with that name (type), or null. Exact byte comparison.
const ContentInfo* FindContentInfoByName(const ContentInfos& contents, const std::string& name);
const ContentInfo* FindContentInfoByType(const ContentInfos& contents, const std::string& type);

// A named group of contents; the names are kept sorted without duplicates.
class ContentGroup {
 public:
  explicit ContentGroup(const std::string& semantics) : semantics_(semantics) {}

  const std::string& semantics() const { return semantics_; }
  void AddContentName(const std::string& content_name);
  bool RemoveContentName(const std::string& content_name);
  bool HasContentName(const std::string& content_name) const;
  // The smallest name in byte order (not the first added), or null.
  const std::string* FirstContentName() const;

 private:
  std::string semantics_;
  std::set<std::string> content_names_;
};

typedef std::vector<ContentGroup> ContentGroups;

// What one side offers or answers. Owns the descriptions of its contents;
// made on the heap and passed by pointer, never copied.
class SessionDescription {
 public:
  SessionDescription() {}
  // Takes over the descriptions that the contents point at.
  SessionDescription(const ContentInfos& contents, const ContentGroups& groups)
      : contents_(contents), groups_(groups) {}
  ~SessionDescription();

  const ContentInfos& contents() const { return contents_; }
  const ContentGroups& groups() const { return groups_; }

  const ContentInfo* GetContentByName(const std::string& name) const;
  const ContentInfo* FirstContentByType(const std::string& type) const;
  const ContentInfo* FirstContent() const;
  // Takes over the description; no check for an existing name.
  void AddContent(const std::string& name, const std::string& type,
                  const ContentDescription* description);
  bool RemoveContentByName(const std::string& name);

  void AddGroup(const ContentGroup& group) { groups_.push_back(group); }
  bool HasGroup(const std::string& semantics) const;
  const ContentGroup* GetGroupByName(const std::string& semantics) const;
  void RemoveGroupByName(const std::string& semantics);

 private:
  ContentInfos contents_;
  ContentGroups groups_;

  SessionDescription(const SessionDescription&) = delete;
  SessionDescription& operator=(const SessionDescription&) = delete;
};

}  // namespace cricket
