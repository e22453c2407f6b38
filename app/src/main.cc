#include <cstdio>

#include "util/log.h"

int main() {
  norva::log::init();
  std::puts("norva");
  return 0;
}
