// KELVO_TEST_ASAN is defined when the test is built with AddressSanitizer, whose shadow memory
// rules out address-space limits and whose allocator reports what malloc would return null for.
#ifndef KELVO_TESTS_SANITIZER_H
#define KELVO_TESTS_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
#define KELVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_TEST_ASAN 1
#endif
#endif

#endif
