#pragma once
// Starting a measured program: the one spawn helper of the benchmark programs.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its stdout when captured
};

// Starts `argv`; stdin is fed `input` (then closed) when given, stdout is captured when asked.
inline Child start(const std::vector<std::string>& argv, const std::string* input, bool capture_out) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (capture_out) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (input) {
        close(in_pipe[0]);
        size_t off = 0;
        while (off < input->size()) {
            ssize_t n = write(in_pipe[1], input->data() + off, input->size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(in_pipe[1]);
    }
    if (capture_out) {
        close(out_pipe[1]);
        c.out = out_pipe[0];
    }
    return c;
}

}  // namespace bench
