// Test aid: whether this build runs under a sanitizer, where some checks mean nothing (both sanitizers
// reserve terabytes of address space up front and keep freed memory resident; ThreadSanitizer ends a
// forked child that starts threads).
#pragma once

#ifdef __has_feature
#define QIM_HAS_FEATURE(x) __has_feature(x)
#else
#define QIM_HAS_FEATURE(x) 0
#endif

namespace qim::test {

#if defined(__SANITIZE_ADDRESS__) || QIM_HAS_FEATURE(address_sanitizer)
inline constexpr bool ASAN = true;
#else
inline constexpr bool ASAN = false;
#endif
#if defined(__SANITIZE_THREAD__) || QIM_HAS_FEATURE(thread_sanitizer)
inline constexpr bool TSAN = true;
#else
inline constexpr bool TSAN = false;
#endif
inline constexpr bool SANITIZED = ASAN || TSAN;

}  // namespace qim::test
