#include <cstdio>
#include <cstring>

#include "common/fatal.h"

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
            std::puts("vyk " VYK_VERSION);
            return 0;
        }
        std::fputs("Usage: vyk <subcommand> [OPTIONS]\n", stderr);
        return 2;
    } catch (const vyk::FatalStop& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
