// Whether this test program is built with AddressSanitizer. A sanitizer
// build's shadow memory and quarantine say nothing about a program's own
// memory use, so memory ceilings are checked only in the plain builds.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif
