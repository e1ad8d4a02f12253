/*
 * Finds a newer deployed copy of the executable and runs it in place of this process's work.
 * handoff_available reads the host's installed-plugins manifest, takes the install path through
 * extract_install_path, and rejects a candidate that is missing, not executable, the running
 * executable itself (by is_same_file), or in a directory named like the running one's.
 * argv_rewrite builds the successor's arguments, and spawn_and_wait_inherit_stdio starts it on a
 * merged environment and waits for it. is_handoff_child reads the variable that marks such a
 * successor.
 */
#include "messaging/handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "perch/paths.h"
#include "sys/env.h"
#include "sys/fatal.h"
#include "sys/fd.h"
#include "sys/json.h"
#include "sys/proc.h"
#include "sys/spawn.h"
#include "sys/utf8.h"

// Read by merged_environment to copy the caller's variables.
extern char** environ;

namespace vyk {
namespace fs = std::filesystem;
namespace {

// The components of `p` as the comparison sees them: "" and "." dropped except a leading ".".
std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    if (!p.empty() && p[0] == '/') out.emplace_back("/");
    size_t i = 0;
    // Runs to i == size so the text after the last "/" is seen. For example, "a//./b" gives
    // {"a","b"}: the empty part and the inner "." are dropped. "./a" keeps its leading "." and so
    // differs from "a".
    while (i <= p.size()) {
        const size_t j = p.find('/', i);
        const std::string part = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!part.empty() && (part != "." || (out.empty() && i == 0))) out.push_back(part);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

bool valid_env_name(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

// "name=value" strings: the caller's environment without the names in `set`, then `set`.
std::vector<std::string> merged_environment(const EnvList& set) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry without "=" has its whole text taken as its name.
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : set)
            if (env_key_eq(name, n)) replaced = true;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [n, v] : set)
        if (valid_env_name(n) && v.find('\0') == std::string::npos) out.push_back(n + "=" + v);
    return out;
}

}  // namespace

bool is_same_file(const fs::path& a, const fs::path& b) {
    // The lexical match needs no filesystem access; canonical paths are tried only after it fails,
    // and both files must then exist.
    if (components(a.native()) == components(b.native())) return true;
    const auto ca = canonical_or_none(a);
    if (!ca) return false;
    const auto cb = canonical_or_none(b);
    if (!cb) return false;
    return *ca == *cb;
}

std::optional<std::string> extract_install_path(const Json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    const auto plugins = manifest.find("plugins");
    if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
    const auto entries = plugins->find(PLUGIN_ID);
    if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
    return json_string((*entries)[0], "installPath");
}

std::optional<fs::path> handoff_available() {
    std::optional<fs::path> none;
    fs::path manifest_path;
    // The configuration folder needs the user's home; without one there is nothing to hand to.
    if (!run_guarded([&] { manifest_path = claude_config_dir() / "plugins" / "installed_plugins.json"; })) return none;
    const FileRead text = read_whole_file(manifest_path.c_str(), {.follow_links = true});  // the host's file
    if (text.error) return none;
    const auto manifest = parse_json_strict(text.bytes);
    if (!manifest) return none;
    const auto install = extract_install_path(*manifest);
    if (!install || install->empty()) return none;
    const fs::path candidate = fs::path(*install) / "vyk";
    std::error_code ec;
    // The error_code overload makes a missing candidate count as false instead of throwing.
    if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) return none;
    const fs::path self = current_exe();
    // An empty path means the running executable could not be found, so no comparison is possible
    // and nothing is handed to.
    if (self.empty() || is_same_file(candidate, self)) return none;
    // Version directories are named by their version: the host runs a directory marketplace's
    // hooks from its source, not from the cache, so the cache's copy of our own version would
    // otherwise be handed to on every poll.
    if (candidate.parent_path().filename() == self.parent_path().filename()) return none;
    return candidate;
}

bool is_handoff_child() {
    const char* v = std::getenv(HANDOFF_CHILD_ENV);
    // A value that is not valid UTF-8 counts as unset.
    return v != nullptr && is_valid_utf8(v);
}

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> out{"poll", std::string(id), "listen"};
    // With both flags set, "--psyche" wins and "--live" is left out.
    if (psyche) out.emplace_back("--psyche");
    else if (live) out.emplace_back("--live");
    return out;
}

Result<int> spawn_and_wait_inherit_stdio(const std::string& exe, const std::vector<std::string>& args,
                                         const EnvList& set) {
    std::vector<std::string> env = merged_environment(set);
    std::vector<char*> envp;
    // The pointers point into `env`, which lives until the spawn returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    const SpawnAttributes attr;
    SpawnFileActions actions;
    // Only descriptors 0 to 2 reach the child.
    actions.close_from(3);
    if (const int e = actions.error() ? actions.error() : attr.error()) return fail("spawn " + exe + ": " + std::strerror(e));

    pid_t pid = -1;
    const bool has_slash = exe.find('/') != std::string::npos;
    // A name with a slash is a path; a bare name is searched for on PATH.
    const int rc = has_slash ? ::posix_spawn(&pid, exe.c_str(), actions.get(), attr.get(), argv.data(), envp.data())
                             : ::posix_spawnp(&pid, exe.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) return fail("spawn " + exe + ": " + std::strerror(rc));

    int status = 0;
    // The child has already started, so a failed wait is reported as exit code -1, not as an
    // error.
    if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return -1;
    return exit_code_of(status);
}

}  // namespace vyk
