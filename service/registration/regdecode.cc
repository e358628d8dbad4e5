// Decodes one text of the product's string encoding with the client
// library's own decoder: regdecode <hex>  prints the plain text and a line
// end; exit status 1 when the library refuses the text.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "rkcore/src/rkcore/export/rkcore.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <hex>\n", argv[0]);
    return 2;
  }
  std::vector<char> out(strlen(argv[1]) / 2 + 1, '\0');
  if (RKDecode(argv[1], out.data()) <= 0)
    return 1;
  printf("%s\n", out.data());
  return 0;
}
