// The baseline for start-up: a C++ program that prints one line, built with vyk's flags.
#include <cstdio>
int main() {
    std::puts("trivial 1.0");
    return 0;
}
