#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("zurno %s\n", ZURNO_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Error: the command line is not available in this build\n");
  return 1;
}
