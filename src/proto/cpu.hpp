#pragma once
// Run-time check for the vector paths of the codecs.

namespace lumbro::proto {

#if defined(__x86_64__) || defined(__i386__)
inline bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#else
inline bool has_avx2() { return false; }
#endif

}  // namespace lumbro::proto
