/*
 * Test helpers for git and /proc. `git_in` and `git_status_in` run git on a directory in an
 * environment cut off from the user's configuration and from inherited repository variables.
 * `make_repo` builds a one-commit repository with those helpers. `FakeBin` puts a directory of
 * shell scripts at the front of PATH, or makes it the only entry, for as long as the object lives.
 * `find_on_path` and `pids_with_cmdline` look up executables and running processes.
 */
#include "support/git_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "sys/spawn.h"
#include "sys/text.h"

namespace vyk::test {
namespace {

RunOptions test_git_options() {
    RunOptions o;
    o.timeout = std::chrono::seconds(60);  // a hang guard: the test's own git runs have no bound to keep
    // Without these, an inherited GIT_DIR or a similar variable would point git at some other
    // repository than the one `-C` names.
    o.unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"};
    // An empty global config, no system config, the C locale and a fixed identity make git's
    // output and commits the same on every machine.
    o.set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"},
             {"GIT_AUTHOR_NAME", "Test"}, {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
             {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.invalid"}};
    return o;
}

Result<RunOutcome> run_git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, test_git_options());
}

// A /proc file read with plain system calls: the process may vanish mid-read (ESRCH).
std::string read_proc_file(const fs::path& p) {
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

std::string git_in(const fs::path& dir, const std::vector<std::string>& args) {
    auto r = run_git(dir, args);
    // A failure records a nonfatal test failure and yields an empty string, so the calling test
    // continues.
    if (!r || r->exit_code != 0) {
        ADD_FAILURE() << "git " << (args.empty() ? "" : args[0]) << " failed in " << dir << ": "
                      << (r ? r->std_err : r.error());
        return {};
    }
    return trim_white_space(r->std_out);
}

int git_status_in(const fs::path& dir, const std::vector<std::string>& args) {
    auto r = run_git(dir, args);
    // -1 means git could not be run at all, as opposed to a git that ran and failed.
    return r ? r->exit_code : -1;
}

void make_repo(const fs::path& dir) {
    fs::create_directories(dir);
    git_in(dir, {"init", "-q", "-b", "trunk"});
    write_file(dir / "README", "hello\n");
    git_in(dir, {"add", "README"});
    git_in(dir, {"commit", "-q", "-m", "first commit"});
}

fs::path find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        // An empty element means the current directory, so "/a::/b" tries /a, then ".", then /b.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

FakeBin::FakeBin(const fs::path& dir, bool only) : dir_(dir) {
    fs::create_directories(dir_);
    const char* old = std::getenv("PATH");
    std::string path = dir_.string();
    // With `only`, or when PATH is empty, PATH holds just this directory.
    if (!only && old != nullptr && *old != '\0') path += std::string(":") + old;
    path_ = std::make_unique<ScopedEnv>("PATH", path);
}

void FakeBin::script(const std::string& name, const std::string& body) const {
    const fs::path p = dir_ / name;
    write_file(p, "#!/bin/sh\n" + body);
    // The script is executable by its owner and readable and executable by its group.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<int> pids_with_cmdline(const std::vector<std::string>& argv) {
    std::string want;
    // /proc cmdline ends each argument with a NUL, so {"sh", "x"} must match "sh\0x\0" exactly.
    for (const std::string& a : argv) want += a + '\0';
    std::vector<int> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_proc_file(it->path() / "cmdline");
        const std::string stat = read_proc_file(it->path() / "stat");
        const size_t paren = stat.rfind(')');
        // The state letter follows the last ')' and one space; searching from the end handles a
        // command name that itself contains ')'.
        const bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        if (cmdline == want && !zombie) pids.push_back(std::stoi(name));
    }
    return pids;
}

}  // namespace vyk::test
