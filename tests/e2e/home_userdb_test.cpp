// The user's private group as systemd's NSS module gives groups at login: a membership record in
// a drop-in folder, a user record whose primary group it is, a group record listing a member, or a
// service under /run/systemd/userdb that answers for members gives another user the group, so
// the user's 0775 folders are others' and the home is refused, saying where that member was
// found; records the module passes over (a masked membership, a service it does not ask) and
// Debian's own layout leave the home the user's. Everything lives in a mount namespace of the
// test's own: a tmpfs over /run (/run/userdb, /run/host/userdb, /run/systemd/userdb), and /etc
// seen through an overlay whose upper folder holds /etc/userdb and an nsswitch.conf that reads
// `files systemd`. Each row first checks there that login gives (or does not give) the other
// user the group (`id`, or `sg` as that user). A poll already running when a record appears ends
// with the refusal a new command gives. Root only, with libnss-systemd: the tests skip otherwise.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "perch/registry.h"
#include "support/case_name.h"
#include "support/made_user.h"
#include "support/mount_namespace.h"
#include "support/stream_poll.h"
#include "support/support.h"
#include "support/user_homes.h"
#include "sys/fd.h"
#include "sys/json.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// How a row checks what login does: the other user's groups (`id -G`), the primary group of the
// record's user ({other}r, `id -g`), or the group the other user takes with `sg {other}g`.
enum class Premise { other_has_it, other_lacks_it, records_user_has_it, other_takes_it_with_sg };
struct Service {
    std::string name;  // its socket in /run/systemd/userdb
    bool gives = false;  // it answers that the other user is a member of the user's group
};
struct UserDbCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path in the namespace, what it holds
    std::vector<Service> services;
    Premise premise;
    std::string found;  // what the refusal says of the group after its name; empty: the home is used
};
void PrintTo(const UserDbCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kRecordUid = 3999999;  // the record's user, in no file

const std::string kMembership = R"({{"userName":"{other}","groupName":"{user}"}})";

const std::vector<UserDbCase> kUserDbCases{
    {"membership_in_etc_userdb", {{"/etc/userdb/{other}:{user}.membership", kMembership}}, {}, Premise::other_has_it,
     "has another member, {other}, by /etc/userdb/{other}:{user}.membership"},
    {"membership_in_run_userdb", {{"/run/userdb/{other}:{user}.membership", kMembership}}, {}, Premise::other_has_it,
     "has another member, {other}, by /run/userdb/{other}:{user}.membership"},
    {"membership_in_run_host_userdb_holding_anything", {{"/run/host/userdb/{other}:{user}.membership", "x"}}, {},
     Premise::other_has_it, "has another member, {other}, by /run/host/userdb/{other}:{user}.membership"},
    {"membership_masked_by_an_empty_one",
     {{"/etc/userdb/{other}:{user}.membership", ""}, {"/run/userdb/{other}:{user}.membership", kMembership}}, {},
     Premise::other_lacks_it, ""},
    {"user_record_with_the_private_group",
     {{"/run/userdb/{other}r.user", R"({{"userName":"{other}r","uid":{uid},"gid":{gid}}})"}}, {},
     Premise::records_user_has_it, "has another member, {other}r, by /run/userdb/{other}r.user"},
    {"group_record_listing_a_member",
     {{"/etc/userdb/{other}g.group", R"({{"groupName":"{other}g","gid":{gid},"members":["{other}"]}})"}}, {},
     Premise::other_takes_it_with_sg, "has another member, {other}, by /etc/userdb/{other}g.group"},
    {"a_service_giving_members", {}, {{"io.systemd.Home", true}}, Premise::other_has_it,
     "may have members from io.systemd.Home, by /run/systemd/userdb"},
    // systemd-userdbd's own sockets serve what the module reads itself.
    {"userdbds_multiplexer_and_classic_files", {}, {{"io.systemd.Multiplexer", true}, {"io.systemd.NameServiceSwitch", true}},
     Premise::other_lacks_it, ""},
    // Debian 12 booted with systemd: its manager's dynamic users, and no records.
    {"debian_default", {}, {{"io.systemd.DynamicUser", false}}, Premise::other_lacks_it, ""},
};

// A service of the user database at `path`, answering varlink calls (JSON, each ended by a NUL)
// as a real one does: a membership query for `user` (or for `group`) with that membership when
// `gives`, every other call with "no record". It serves on a thread of the calling process.
std::string serve_userdb(const std::string& path, const std::string& user, const std::string& group, bool gives) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path - 1));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        return "a socket at " + path + ": " + std::strerror(errno);
    std::thread([=] {
        for (;;) {
            const Fd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            std::string buf;
            char chunk[4096];
            for (ssize_t n; (n = ::read(c.get(), chunk, sizeof chunk)) > 0;) {
                buf.append(chunk, static_cast<size_t>(n));
                for (size_t end; (end = buf.find('\0')) != std::string::npos; buf.erase(0, end + 1)) {
                    std::string reply = R"({"error":"io.systemd.UserDatabase.NoRecordFound","parameters":{}})";
                    const auto call = parse_json_strict(buf.substr(0, end));
                    if (gives && call && json_string(*call, "method") == "io.systemd.UserDatabase.GetMemberships") {
                        const Json& p = (*call)["parameters"];
                        if (json_string(p, "userName").value_or(user) == user && json_string(p, "groupName").value_or(group) == group)
                            reply = fmt::format(R"({{"parameters":{{"userName":"{}","groupName":"{}"}}}})", user, group);
                    }
                    (void)write_all(c.get(), reply + '\0');
                }
            }
        }
    }).detach();
    return "";
}

// Makes `path` with `text` (folders on the way 0755, the file 0644); an error text on failure.
std::string place(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return path.parent_path().string() + ": " + ec.message();
    test::write_file(path, text);
    return ::chmod(path.c_str(), 0644) == 0 ? "" : path.string() + ": " + std::strerror(errno);
}

// The machine's nsswitch.conf with passwd and group read from `files systemd`, as Debian's own.
std::string nsswitch_reading_systemd() {
    std::string nsswitch;
    std::istringstream in(test::read_file("/etc/nsswitch.conf"));
    for (std::string l; std::getline(in, l);)
        if (!l.starts_with("passwd:") && !l.starts_with("group:") && !l.starts_with("initgroups:")) nsswitch += l + "\n";
    return nsswitch + "passwd:         files systemd\ngroup:          files systemd\n";
}

// In a mount namespace of the caller's own: a tmpfs over /run, and /etc as an overlay whose upper
// folder (on that tmpfs) holds `nsswitch` and /etc/userdb; each of `files` (path, text) placed, in
// the overlay when under /etc; /run/systemd/userdb made. An error text on failure.
std::string mount_userdb_world(const std::string& nsswitch, const std::vector<std::pair<std::string, std::string>>& files) {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return std::string("a tmpfs over /run: ") + std::strerror(errno);
    const fs::path upper = "/run/vyk-etc/upper", work = "/run/vyk-etc/work";
    std::error_code ec;
    fs::create_directories(upper / "userdb", ec);
    fs::create_directories(work, ec);
    if (const std::string e = place(upper / "nsswitch.conf", nsswitch); !e.empty()) return e;
    for (const auto& [path, text] : files) {
        const fs::path at = path.starts_with("/etc/") ? upper / path.substr(5) : fs::path(path);
        if (const std::string e = place(at, text); !e.empty()) return e;
    }
    ::chmod((upper / "userdb").c_str(), 0755);
    const std::string options = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
        return std::string("an overlay over /etc: ") + std::strerror(errno);
    fs::create_directories("/run/systemd/userdb", ec);
    return "";
}

bool nss_systemd_installed() {
    return fs::exists("/usr/lib/x86_64-linux-gnu/libnss_systemd.so.2") || fs::exists("/lib/x86_64-linux-gnu/libnss_systemd.so.2");
}

class GroupsByTheUserDatabase : public test::HomeOfAUser, public ::testing::WithParamInterface<UserDbCase> {};
class GroupsByTheUserDatabaseLater : public test::HomeTest {};

TEST_P(GroupsByTheUserDatabase, AnotherMemberLoginWouldGiveCountsAgainstTheGroup) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    if (!test::own_mount_namespace_possible()) GTEST_SKIP() << "no mount namespace of our own can be made here";
    if (!nss_systemd_installed()) GTEST_SKIP() << "libnss-systemd is not installed";
    const UserDbCase& c = GetParam();
    const fs::path h = tmp() / "home-of-u";
    const test::MadeUser u(h);
    ASSERT_TRUE(u.made()) << u.error();
    const test::MadeUser other;
    ASSERT_TRUE(other.made()) << other.error();
    ASSERT_NO_FATAL_FAILURE(test::users_folder(h / ".local", u, 0775));
    ASSERT_NO_FATAL_FAILURE(test::users_folder(h / ".local/share", u, 0775));
    const fs::path home = h / ".local/share/qel";
    const fs::path folder = h / ".local";
    const RunOptions o = with_home("HOME", h);
    const auto named = [&](const std::string& text) {
        return fmt::format(fmt::runtime(text), fmt::arg("user", u.name()), fmt::arg("gid", u.gid()),
                           fmt::arg("other", other.name()), fmt::arg("uid", kRecordUid));
    };
    const std::string nsswitch = nsswitch_reading_systemd();

    // The namespace: a tmpfs over /run; /etc as an overlay whose upper folder (on that tmpfs)
    // holds the nsswitch.conf and /etc/userdb; the rows' files and services.
    const auto prepare = [&]() -> std::string {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& [path, text] : c.files) files.emplace_back(named(path), named(text));
        if (const std::string e = mount_userdb_world(nsswitch, files); !e.empty()) return e;
        for (const Service& s : c.services)
            if (const std::string e = serve_userdb("/run/systemd/userdb/" + s.name, other.name(), u.name(), s.gives); !e.empty())
                return e;
        return "";
    };

    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(30);
    const auto before = test::tree_below(tmp());
    const test::AccountFilesLock no_useradd_meanwhile;
    auto got = test::in_own_mount_namespace(
        {},
        [&] {
            std::vector<std::string> out;
            out.push_back(test::read_file("/etc/nsswitch.conf") == nsswitch ? "ours" : "not ours");
            std::vector<std::string> premise;
            switch (c.premise) {
            case Premise::other_has_it:
            case Premise::other_lacks_it: premise = {"id", "-G", other.name()}; break;
            case Premise::records_user_has_it: premise = {"id", "-g", other.name() + "r"}; break;
            case Premise::other_takes_it_with_sg:
                premise = {"su", "-s", "/bin/sh", other.name(), "-c", "sg " + other.name() + "g -c 'id -g'"};
                break;
            }
            const auto p = run_process(premise, bounded);
            out.push_back(p ? p->std_out + p->std_err : p.error());
            for (const char* command : {"list", "doctor"}) {
                int child = -1;
                const RunOutcome r = u.run_vyk({command}, o, child);
                out.insert(out.end(), {std::to_string(child), std::to_string(r.exit_code), r.std_out, r.std_err});
            }
            return out;
        },
        prepare);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 10u);
    const std::vector<std::string>& seen = *got;
    ASSERT_EQ(seen[0], "ours") << "/etc/nsswitch.conf does not read the copy in the namespace";
    if (c.premise == Premise::other_lacks_it) {
        ASSERT_FALSE(test::lists_gid(seen[1], u.gid())) << "login gives " << other.name() << " " << seen[1];
    } else {
        ASSERT_TRUE(test::lists_gid(seen[1], u.gid())) << "login does not give the group: " << seen[1];
    }
    if (seen[2] == std::to_string(test::kBinaryUnreachableForUser)) GTEST_SKIP() << u.name() << " cannot run " << test::vyk_binary();
    ASSERT_EQ(seen[2], "0") << "could not run as " << u.name();
    ASSERT_EQ(seen[6], "0") << "could not run as " << u.name();
    const std::string& list_exit = seen[3];
    const std::string& list_err = seen[5];
    const std::string& doctor_out = seen[8];

    if (c.found.empty()) {
        EXPECT_EQ(list_exit, "0") << list_err;
        EXPECT_TRUE(doctor_out.starts_with("[Pass] home: " + home.string() + "\n")) << doctor_out;
        return;
    }
    const std::string line = fmt::format(
        "Refusing the qel home: {}: its folder {} can be written by other users (mode 0775: its group {} {}) -- chmod g-w {}",
        home.string(), folder.string(), u.name(), named(c.found), folder.string());
    EXPECT_EQ(list_exit, "1");
    EXPECT_EQ(list_err, line + "\n");
    EXPECT_NE(doctor_out.find("[Fail] home: " + line), std::string::npos) << doctor_out;
    EXPECT_EQ(test::tree_below(tmp()), before) << "something was made under a folder others may write";
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupsByTheUserDatabase, ::testing::ValuesIn(kUserDbCases), test::CaseName{});

// A member that login starts giving while a poll runs: root's home under a root:root 0775 folder
// is root's own (no member of group root but root) until a membership record gives another user
// the group; the running poll, which looks at its home again every few seconds, reads the record
// as a new command would and ends with the same refusal.
TEST_F(GroupsByTheUserDatabaseLater, ARunningPollEndsOnceTheGroupGainsAMember) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    if (!test::own_mount_namespace_possible()) GTEST_SKIP() << "no mount namespace of our own can be made here";
    if (!nss_systemd_installed()) GTEST_SKIP() << "libnss-systemd is not installed";
    const test::MadeUser other;
    ASSERT_TRUE(other.made()) << other.error();
    const fs::path team = tmp() / "team", home = team / "qel";
    fs::create_directories(team);
    ASSERT_EQ(::chown(team.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0775), 0);
    const std::string record = "/run/userdb/" + other.name() + ":root.membership";
    const std::string nsswitch = nsswitch_reading_systemd();

    RunOptions o;
    o.set = {{"QEL_HOME", home.string()}};
    o.timeout = std::chrono::seconds(60);
    auto got = test::in_own_mount_namespace(
        {},
        [&] {
            std::vector<std::string> out;
            ::setenv("QEL_HOME", home.c_str(), 1);
            const auto setup = test::run_vyk({"setup", "quarn"}, o);
            out.push_back(setup ? std::to_string(setup->exit_code) + setup->std_err : setup.error());
            test::StreamedPoll poll({"poll", "quarn"});
            out.push_back(test::wait_for([&] { return lookup_pid("quarn", home / "vykery") == static_cast<uint32_t>(poll.pid()); })
                              ? "listening"
                              : "not listening: " + poll.err());
            out.push_back(place(record, fmt::format(R"({{"userName":"{}","groupName":"root"}})", other.name())));
            const auto id = run_process({"id", "-G", other.name()}, o);
            out.push_back(id ? id->std_out : id.error());
            // Its look made again within a few seconds, the poll ends; the hang guard is only that.
            const auto code = poll.wait(std::chrono::seconds(30));
            out.push_back(code ? std::to_string(*code) : "still running");
            out.push_back(poll.err());
            const auto list = test::run_vyk({"list"}, o);
            out.push_back(list ? list->std_err : list.error());
            return out;
        },
        [&] { return mount_userdb_world(nsswitch, {}); });
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 7u);
    const std::vector<std::string>& seen = *got;
    ASSERT_EQ(seen[0], "0") << "root's home under a folder only root may write is refused";
    ASSERT_EQ(seen[1], "listening");
    ASSERT_EQ(seen[2], "");
    ASSERT_TRUE(test::lists_gid(seen[3], 0)) << "login does not give " << other.name() << " group root: " << seen[3];
    const std::string line = fmt::format(
        "Refusing QEL_HOME: {}: its folder {} can be written by other users (mode 0775: its group root has another "
        "member, {}, by {}) -- chmod g-w {}",
        home.string(), team.string(), other.name(), record, team.string());
    EXPECT_EQ(seen[4], "1");
    EXPECT_EQ(seen[5], line + "\n");
    EXPECT_EQ(seen[6], line + "\n") << "a new command says otherwise";
}

}  // namespace
}  // namespace vyk
