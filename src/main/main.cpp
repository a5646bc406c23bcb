#include <cstdio>

#if defined(_WIN32)
int wmain() {
#else
int main() {
#endif
  std::fputs("velmora-agent\n", stdout);
  return 0;
}
