// The baseline for start-up: a C++ program that prints one line, compiled and linked as vyk is.
#include <cstdio>
int main() {
    std::puts("trivial 1.0");
    return 0;
}
