// The main job at this stage: shows what the client library can already do.
#include <cstdio>

int main() {
  std::printf("Rokva client: nothing built yet\n");
  return 0;
}
