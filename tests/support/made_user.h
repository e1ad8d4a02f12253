#pragma once
// An ordinary user made for one test (useradd, with a private group of its own, as useradd makes
// it), removed with that group after the test, and `vyk` run as that user; a group made for one
// test alike (groupadd). Their names hold the test process's pid and a count, so that test suites
// running at the same time on this machine never share one. Making users needs root: tests skip
// when `MadeUser::possible()` is false.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process_helpers.h"
#include "support/run_as.h"
#include "sys/spawn.h"

namespace vyk::test {

namespace accounts {
// An account tool, by its /usr/sbin path when it is there.
inline std::string tool(const std::string& name) {
    const std::string sbin = "/usr/sbin/" + name;
    return ::access(sbin.c_str(), X_OK) == 0 ? sbin : name;
}
inline RunOptions bounded() {
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    return o;
}
}  // namespace accounts

class MadeUser {
public:
    static bool possible() { return ::geteuid() == 0 && ::access(accounts::tool("useradd").c_str(), X_OK) == 0; }

    // Makes the user, its home at `home` (made by useradd, the user's own) unless `home` is empty;
    // `more` goes to useradd before the name ({"-G", "<group>"} puts it in another group too,
    // {"-g", "<group>"} makes that its primary group, and no private group is made).
    explicit MadeUser(const std::filesystem::path& home = {}, const std::vector<std::string>& more = {}) {
        static std::atomic<int> count{0};
        name_ = "vykt" + std::to_string(::getpid()) + "x" + std::to_string(count++);
        // A primary group given (-g) replaces the private one.
        const bool given_group = std::find(more.begin(), more.end(), "-g") != more.end();
        std::vector<std::string> argv{accounts::tool("useradd"), given_group ? "-N" : "-U", "-s", "/bin/sh"};
        if (home.empty()) argv.insert(argv.end(), {"-M", "-d", "/nonexistent"});
        else argv.insert(argv.end(), {"-m", "-d", home.string()});
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(name_);
        const auto made = run_process(argv, accounts::bounded());
        if (!made || made->exit_code != 0) {
            error_ = made ? made->std_err : made.error();
            return;
        }
        const passwd* pw = ::getpwnam(name_.c_str());
        if (!pw) {
            error_ = "useradd made no entry for " + name_;
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        made_ = true;
    }
    ~MadeUser() {
        if (!made_) return;
        (void)run_process({accounts::tool("userdel"), name_}, accounts::bounded());
        // userdel leaves a private group that still has other members.
        if (::getgrnam(name_.c_str())) (void)run_process({accounts::tool("groupdel"), name_}, accounts::bounded());
    }
    MadeUser(const MadeUser&) = delete;
    MadeUser& operator=(const MadeUser&) = delete;

    bool made() const { return made_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }  // also its private group's name, when it has one
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs the built `vyk` with `args` as this user (its own group only), in a forked child; the
    // outcome crosses back through a pipe. `child_exit` is the child's own exit:
    // `kBinaryUnreachableForUser` when the user cannot run the binary, 0 when it ran.
    RunOutcome run_vyk(const std::vector<std::string>& args, const RunOptions& options, int& child_exit) const {
        return run_vyk_as(uid_, gid_, args, options, child_exit);
    }

    // Whether the kernel lets this user, with the groups login gives it (initgroups), make a folder
    // in `dir`: 0 when it could (the folder is removed again), else the errno of the attempt.
    int may_make_in(const std::filesystem::path& dir) const {
        const std::string probe = (dir / ("probe-of-" + name_)).string();
        const pid_t pid = fork_child([&] {
            if (::initgroups(name_.c_str(), gid_) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) return 255;
            if (::mkdir(probe.c_str(), 0700) != 0) return errno == 0 ? 254 : errno;
            return ::rmdir(probe.c_str()) == 0 ? 0 : 253;
        });
        return wait_child(pid);
    }

private:
    std::string name_, error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

// Whether the output of `id -G` (or `id -g`) lists `gid`: what login gives a user.
inline bool lists_gid(const std::string& id_output, gid_t gid) {
    std::istringstream in(id_output);
    for (std::string g; in >> g;)
        if (g == std::to_string(gid)) return true;
    return false;
}

// A group with no members made for one test (groupadd), removed after it; a user made with
// {"-G", group.name()} is listed in it. Made before the users listed in it, so removed after them.
class MadeGroup {
public:
    MadeGroup() {
        static std::atomic<int> count{0};
        name_ = "vykg" + std::to_string(::getpid()) + "x" + std::to_string(count++);
        const auto made = run_process({accounts::tool("groupadd"), name_}, accounts::bounded());
        if (!made || made->exit_code != 0) {
            error_ = made ? made->std_err : made.error();
            return;
        }
        const group* gr = ::getgrnam(name_.c_str());
        if (!gr) {
            error_ = "groupadd made no entry for " + name_;
            return;
        }
        gid_ = gr->gr_gid;
        made_ = true;
    }
    ~MadeGroup() {
        if (!made_) return;
        (void)run_process({accounts::tool("groupdel"), name_}, accounts::bounded());
    }
    MadeGroup(const MadeGroup&) = delete;
    MadeGroup& operator=(const MadeGroup&) = delete;

    bool made() const { return made_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_, error_;
    gid_t gid_ = 0;
    bool made_ = false;
};

}  // namespace vyk::test
