// Proves the detector set-up can see what it is run for, before any suite is
// trusted to be clean: a loop that reads a neighbour another thread writes
// must be reported, and two loops ordered only by OpenMP's join and fork (the
// shape of every stage handing a plane to the next) must not be.
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "race") != 0 && std::strcmp(argv[1], "ordered") != 0)) {
        std::fprintf(stderr, "usage: %s race|ordered\n", argv[0]);
        return 2;
    }
    const bool race = std::strcmp(argv[1], "race") == 0;
    const int n = 1 << 14;
    std::vector<unsigned> a(n, 1), b(n, 0);
    omp_set_num_threads(4);
    if (race) {
        // Each share's first iteration reads the last cell of the share before.
#pragma omp parallel for schedule(static)
        for (int i = 1; i < n; ++i) a[i] = a[i - 1] + 1;
    } else {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < n; ++i) a[i] = static_cast<unsigned>(i) * 3u;
            // Reads cells written by other threads in the loop above.
#pragma omp parallel for schedule(static, 1)
        for (int i = 1; i < n; ++i) b[i] = a[i - 1] + a[n - i];
    }
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) sum += a[i] + b[i];
    std::printf("%u\n", sum);
    return 0;
}
