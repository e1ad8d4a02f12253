#pragma once
// An ordinary user made for one test (useradd, with a private group of its own, as useradd makes
// it), removed with that group after the test, and `vyk` run as that user. Its name holds the test
// process's pid and a count, so that test suites running at the same time on this machine never
// share one. Making users needs root: tests skip when `MadeUser::possible()` is false.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process_helpers.h"
#include "support/run_as.h"
#include "sys/spawn.h"

namespace vyk::test {

class MadeUser {
public:
    static bool possible() { return ::geteuid() == 0 && ::access(tool("useradd").c_str(), X_OK) == 0; }

    // Makes the user, its home at `home` (made by useradd, the user's own) unless `home` is empty;
    // `more` goes to useradd before the name ({"-G", "<group>"} puts it in another group too,
    // {"-g", "<group>"} makes that its primary group, and no private group is made).
    explicit MadeUser(const std::filesystem::path& home = {}, const std::vector<std::string>& more = {}) {
        static std::atomic<int> count{0};
        name_ = "vykt" + std::to_string(::getpid()) + "x" + std::to_string(count++);
        // A primary group given (-g) replaces the private one.
        const bool given_group = std::find(more.begin(), more.end(), "-g") != more.end();
        std::vector<std::string> argv{tool("useradd"), given_group ? "-N" : "-U", "-s", "/bin/sh"};
        if (home.empty()) argv.insert(argv.end(), {"-M", "-d", "/nonexistent"});
        else argv.insert(argv.end(), {"-m", "-d", home.string()});
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(name_);
        const auto made = run_process(argv, bounded());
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
        (void)run_process({tool("userdel"), name_}, bounded());
        // userdel leaves a private group that still has other members.
        if (::getgrnam(name_.c_str())) (void)run_process({tool("groupdel"), name_}, bounded());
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

private:
    static RunOptions bounded() {
        RunOptions o;
        o.timeout = std::chrono::seconds(60);
        return o;
    }
    static std::string tool(const std::string& name) {
        const std::string sbin = "/usr/sbin/" + name;
        return ::access(sbin.c_str(), X_OK) == 0 ? sbin : name;
    }

    std::string name_, error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

}  // namespace vyk::test
