// The command-line parser and decoder answer any argument list with a command or a parse error.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Arguments are separated by NUL bytes, as they are in a real argument vector.
    std::vector<std::string> args{"vyk"};
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    if (!cur.empty()) args.push_back(cur);
    auto cli = vyk::parse_arguments(args);
    if (cli && cli->command) (void)vyk::describe(*cli);
    return 0;
}
