#include <cstdio>

#include "version.hpp"

int main() {
  std::printf("%s %s\n", pelmoran::kProductName, pelmoran::kVersion);
  return 0;
}
