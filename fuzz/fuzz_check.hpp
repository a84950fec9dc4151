#pragma once
// The invariant check every fuzz target uses.
#include <cstdio>
#include <cstdlib>

namespace zorvik::fuzz {

// A broken invariant is a finding: libFuzzer keeps the input that caused it.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
#define ZORVIK_FUZZ_CHECK(cond) \
  do {                          \
    if (!(cond)) ::zorvik::fuzz::fail(#cond); \
  } while (0)

}  // namespace zorvik::fuzz
