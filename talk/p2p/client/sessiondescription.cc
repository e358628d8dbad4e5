/*
 * Lookups and edits on a session description, done as linear scans over its content and group
 * vectors, each giving the first match or null. The description deletes each content's description
 * object when that content is removed and in its destructor. Pointers it returns point into those
 * vectors, so a later AddContent, AddGroup or removal can leave them dangling.
 */
#include "talk/p2p/client/sessiondescription.h"

namespace cricket {

// Scans in insertion order, so with duplicate names, which AddContent allows, the earliest added
// content wins.
const ContentInfo* FindContentInfoByName(const ContentInfos& contents, const std::string& name) {
  for (const ContentInfo& content : contents) {
    if (content.name == name)
      return &content;
  }
  return nullptr;
}

const ContentInfo* FindContentInfoByType(const ContentInfos& contents, const std::string& type) {
  for (const ContentInfo& content : contents) {
    if (content.type == type)
      return &content;
  }
  return nullptr;
}

void ContentGroup::AddContentName(const std::string& content_name) {
  content_names_.insert(content_name);
}

bool ContentGroup::RemoveContentName(const std::string& content_name) {
  return content_names_.erase(content_name) > 0;
}

bool ContentGroup::HasContentName(const std::string& content_name) const {
  return content_names_.count(content_name) > 0;
}

const std::string* ContentGroup::FirstContentName() const {
  // A std::set iterates in sorted order: after adding "video" then "audio", this gives "audio".
  return content_names_.empty() ? nullptr : &*content_names_.begin();
}

SessionDescription::~SessionDescription() {
  // Copies of these ContentInfo records held elsewhere point at freed descriptions after this
  // runs.
  for (ContentInfo& content : contents_)
    delete content.description;
}

const ContentInfo* SessionDescription::GetContentByName(const std::string& name) const {
  return FindContentInfoByName(contents_, name);
}

const ContentInfo* SessionDescription::FirstContentByType(const std::string& type) const {
  return FindContentInfoByType(contents_, type);
}

const ContentInfo* SessionDescription::FirstContent() const {
  return contents_.empty() ? nullptr : &contents_.front();
}

void SessionDescription::AddContent(const std::string& name, const std::string& type,
                                    const ContentDescription* description) {
  contents_.push_back(ContentInfo(name, type, description));
}

bool SessionDescription::RemoveContentByName(const std::string& name) {
  for (ContentInfos::iterator it = contents_.begin(); it != contents_.end(); ++it) {
    if (it->name == name) {
      delete it->description;
      // Returns at once because erase invalidates the iterator, so only the first content with
      // that name goes.
      contents_.erase(it);
      return true;
    }
  }
  return false;
}

bool SessionDescription::HasGroup(const std::string& semantics) const {
  return GetGroupByName(semantics) != nullptr;
}

const ContentGroup* SessionDescription::GetGroupByName(const std::string& semantics) const {
  for (const ContentGroup& group : groups_) {
    if (group.semantics() == semantics)
      return &group;
  }
  return nullptr;
}

void SessionDescription::RemoveGroupByName(const std::string& semantics) {
  // Unlike content removal, every group with these semantics is removed; erase hands back the next
  // iterator, so the loop only increments when nothing was erased.
  for (ContentGroups::iterator it = groups_.begin(); it != groups_.end();) {
    if (it->semantics() == semantics)
      it = groups_.erase(it);
    else
      ++it;
  }
}

}  // namespace cricket
