#pragma once
// A test run that a loaded machine can spoil (a stall that lets a watchdog
// lift the pen before the step the test is about, say) shows nothing of that
// step; such a run is made again, a few times at most. The last attempt
// never gives up: spoiled, it fails, so that no test passes without showing
// what it is named for.
#include <gtest/gtest.h>

#include <string_view>

namespace zorvik::test {

class Attempt {
 public:
  Attempt(int number, int most) : number_(number), most_(most) {}

  int number() const { return number_; }  // from 1
  bool last() const { return number_ >= most_; }

  // Whether to end this attempt at once and make another: `spoiled`, and
  // this is not the last. A spoiled last attempt is a failure (`why` says
  // what spoiled it); the caller then goes on to its checks.
  // (The caller's place comes from the builtins rather than
  // std::source_location, which libstdc++ 12 offers only to g++, not clang.)
  bool retry_if(bool spoiled, std::string_view why, const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) {
    if (!spoiled) return false;
    if (!last()) return again_ = true;
    ADD_FAILURE_AT(file, line)
        << why << ", in each of " << most_ << " attempts";
    return false;
  }
  bool again() const { return again_; }

 private:
  int number_;
  int most_;
  bool again_ = false;
};

// Runs `attempt(Attempt&)` until one is not spoiled, `most` times at most.
// A fatal failure (an ASSERT) ends the attempt and the series. Returns the
// number of attempts made.
template <class Body>
int retry_spoiled(int most, Body&& attempt) {
  for (int number = 1;; ++number) {
    Attempt current(number, most);
    attempt(current);
    if (!current.again()) return number;
  }
}

}  // namespace zorvik::test
