#pragma once
// Whether this build runs under ThreadSanitizer. Its shadow memory grows
// with every byte the program touches, several times over, so tests that
// measure the resident size only mean something without it (they run in
// the plain and AddressSanitizer trees).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORVIK_UNDER_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZORVIK_UNDER_THREAD_SANITIZER 1
#endif

namespace zorvik::test {
#if defined(ZORVIK_UNDER_THREAD_SANITIZER)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
}  // namespace zorvik::test
