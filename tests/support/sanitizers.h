// Whether the build runs under a sanitizer, for tests that take a sample or step aside there. GCC
// says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, Clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PORTRAYER_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PORTRAYER_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PORTRAYER_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PORTRAYER_UNDER_TSAN 1
#endif
#endif
