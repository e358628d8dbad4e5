#pragma once
// A new file beside a chosen name, for writing a file whole before it takes
// that name: same folder (a rename then moves it into place at once), a
// hidden name that no file had.

#include <stdio.h>

#include <string>

namespace talk_base {

// Opens for writing a new file beside final_path under a hidden name that
// no file had: it is created exclusively, never an existing file or link,
// and final_path itself is not touched. The file's permissions are those
// of a plain "wb". *temp_path receives its path. Null (errno in *error)
// when no such file could be made. The caller closes the stream. Any
// thread.
FILE* OpenNewSiblingFile(const std::string& final_path,
                         std::string* temp_path, int* error);

}  // namespace talk_base
