#pragma once

#include <string>

namespace talk_base {

// Both characters split paths on every platform, whatever delimiter a
// Pathname writes when it appends folders.
extern const char FOLDER_DELIMS[];

// A path value kept as three parts: folder (empty, or ending with a
// delimiter), base name and extension (empty, or '.' and no other '.').
// Neither base name nor extension ever holds a delimiter. A plain value:
// no thread rule beyond the usual one for values.
class Pathname {
 public:
  Pathname();
  Pathname(const std::string& pathname);
  Pathname(const std::string& folder, const std::string& filename);

  static bool IsFolderDelimiter(char ch);
  static char DefaultFolderDelimiter();

  char folder_delimiter() const { return folder_delimiter_; }
  // Asserts that the character is '/' or '\\'.
  void SetFolderDelimiter(char delimiter);

  // Rewrites every delimiter of the folder as the folder delimiter.
  void Normalize();

  // Empties folder, base name and extension; the delimiter stays.
  void clear();
  bool empty() const;

  // Folder + base name + extension; "./" (with the folder delimiter) when
  // all three are empty.
  std::string pathname() const;
  void SetPathname(const std::string& pathname);
  void SetPathname(const std::string& folder, const std::string& filename);

  // "file:///" and the path with '/' delimiters, unsafe characters escaped.
  std::string url() const;

  // The old base name and extension are dropped.
  void AppendPathname(const std::string& pathname);

  std::string folder() const { return folder_; }
  // The last folder component with its trailing delimiter.
  std::string folder_name() const;
  // The folder up to and including the delimiter before its last component.
  std::string parent_folder() const;
  // A delimiter is appended when the text does not end with one.
  void SetFolder(const std::string& folder);
  void AppendFolder(const std::string& folder);

  std::string basename() const { return basename_; }
  // False, and nothing changes, when the name holds a delimiter.
  bool SetBasename(const std::string& basename);

  std::string extension() const { return extension_; }
  // False, and nothing changes, when the text holds a delimiter or a '.'
  // after its first character; a leading '.' is supplied when missing.
  bool SetExtension(const std::string& extension);

  std::string filename() const;
  // Splits at the last '.' that is not the first character. A part that
  // cannot be stored is left unchanged and the result is false.
  bool SetFilename(const std::string& filename);

 private:
  std::string folder_, basename_, extension_;
  char folder_delimiter_;
};

}  // namespace talk_base
