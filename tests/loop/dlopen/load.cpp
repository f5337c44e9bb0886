// Loads the probe (and with it libtarn) with dlopen into this program, which links neither, and
// calls through it: libtarn must not need the static TLS space of a program that loads it late.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROBE\n", argv[0]);
        return 2;
    }
    void* probe = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (probe == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    using GetSum = int (*)(int, int);
    const auto getSum = reinterpret_cast<GetSum>(dlsym(probe, "tarn_probe_get_sum"));
    if (getSum == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }
    const int sum = getSum(20, 22);
    if (sum != 42) {
        std::fprintf(stderr, "GetSum(20, 22) gave %d\n", sum);
        return 1;
    }
    return dlclose(probe) == 0 ? 0 : 1;
}
