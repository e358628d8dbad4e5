#pragma once

// Stateless utilities: the MD5 text digest, the documents folder, item and
// folder sizes, and (defined with the widgets) the link look of a button's
// title. Any thread, except the two title operations (main thread).

#include <stdint.h>

#include <string>

class QAbstractButton;

class CommonMethods {
 public:
  // MD5 of the text's bytes up to its first zero byte, 32 lower-case
  // hexadecimal characters.
  static std::string md5(const std::string& text);

  // Underlined blue title at 13 points, and back to plain black.
  static void addUnderline(QAbstractButton* button);
  static void removeUnderline(QAbstractButton* button);

  // $XDG_DOCUMENTS_DIR or ~/Documents.
  static std::string getUserDocumentPath();

  // The item's own size (a final symbolic link is not followed); 0 when it
  // does not exist.
  static int64_t fileSizeAtPath(const std::string& path);
  static int64_t fileSizeAtPath1(const std::string& path);
  // lstat's size; 0 when lstat fails.
  static int64_t fileSizeAtPath2(const std::string& path);

  // Sum of the sizes of every item below the folder, at any depth (folders
  // included); 0 for a missing folder.
  static float folderSizeAtPath(const std::string& path);
  static int64_t folderSizeAtPath1(const std::string& path);
  static int64_t folderSizeAtPath2(const std::string& path);
  static int64_t folderSizeAtPath3(const std::string& path);
  // The directory walk: files and links by their lstat size, folders by
  // their contents plus their own size; 0 when the folder cannot be opened.
  static int64_t _folderSizeAtPath(const char* path);
};
