// The user's private group as login gives groups: initgroups reads every line of /etc/group with
// the group parser (comment lines and lines beginning with '+' or '-' too) and reads a gid as
// strtoul does (leading blanks and a '+' taken), and a user's primary gid in /etc/passwd alike.
// A line so read that gives another user the group makes the user's 0775 folders others', and the
// home is refused saying where that member was found; a group whose members may come from another
// source than the files (nsswitch.conf) is judged so too. The variants live only in copies bound
// over the machine's files in a mount namespace of the test's own, and each row first checks in
// that namespace that login would give the other user the group (`id -G`). Root only (and where a
// mount namespace can be made): the tests skip otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/case_name.h"
#include "support/made_user.h"
#include "support/mount_namespace.h"
#include "support/support.h"
#include "support/user_homes.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

// The file a row changes, and how: a line added to /etc/group, the other user's gid field in
// /etc/passwd, or the group line of /etc/nsswitch.conf. Its text names the user {user}, its
// private group's gid {gid} and the other user {other}.
enum class EtcFile { group, passwd, nsswitch };
struct LineCase {
    std::string name;
    EtcFile file;
    std::string text;
    std::string found;  // what the refusal says of the group after its name; empty: the home is used
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const char* path_of(EtcFile f) {
    switch (f) {
    case EtcFile::group: return "/etc/group";
    case EtcFile::passwd: return "/etc/passwd";
    case EtcFile::nsswitch: return "/etc/nsswitch.conf";
    }
    return "";
}

// `text` with the line whose start is `start` replaced by `line` (added when there is none).
std::string with_line(const std::string& text, const std::string& start, const std::string& line) {
    std::istringstream in(text);
    std::string out, l;
    bool replaced = false;
    while (std::getline(in, l)) {
        if (!replaced && l.starts_with(start)) {
            l = line;
            replaced = true;
        }
        out += l + "\n";
    }
    return replaced ? out : out + line + "\n";
}

class GroupLinesAsLoginReadsThem : public test::HomeOfAUser, public ::testing::WithParamInterface<LineCase> {};

TEST_P(GroupLinesAsLoginReadsThem, AnotherMemberLoginWouldGiveCountsAgainstTheGroup) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    if (!test::own_mount_namespace_possible()) GTEST_SKIP() << "no mount namespace of our own can be made here";
    const LineCase& c = GetParam();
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

    const std::string text = fmt::format(fmt::runtime(c.text), fmt::arg("user", u.name()), fmt::arg("gid", u.gid()),
                                         fmt::arg("other", other.name()));
    const fs::path real = path_of(c.file);
    std::string copy = test::read_file(real);
    switch (c.file) {
    case EtcFile::group:
        if (!copy.empty() && !copy.ends_with("\n")) copy += "\n";
        copy += text + "\n";
        break;
    case EtcFile::passwd: {
        // The other user's own line, its fourth field (the primary gid) written so.
        const size_t at = copy.find("\n" + other.name() + ":");
        ASSERT_NE(at, std::string::npos) << other.name() << " is not in " << real;
        size_t gid_at = at + 1;
        for (int i = 0; i < 3; ++i) gid_at = copy.find(':', gid_at) + 1;
        copy.replace(gid_at, copy.find(':', gid_at) - gid_at, text);
        break;
    }
    case EtcFile::nsswitch: copy = with_line(copy, "group:", text); break;
    }
    const fs::path copy_path = tmp() / "etc" / real.filename();
    test::write_file(copy_path, copy);
    ASSERT_EQ(::chmod(copy_path.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(copy_path.c_str(), 0644), 0);

    const bool gives_group = c.file != EtcFile::nsswitch;
    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(30);
    if (gives_group) {
        const auto id = run_process({"id", "-G", other.name()}, bounded);
        ASSERT_TRUE(id && id->exit_code == 0) << (id ? id->std_err : id.error());
        ASSERT_FALSE(test::lists_gid(id->std_out, u.gid())) << other.name() << " has the group before the line is there";
    }

    const auto before = test::tree_below(tmp());
    // In the namespace: whether the copy is what /etc reads there, before and after the runs (a
    // file replaced by rename in another namespace, as another test's useradd replaces it, loses
    // what is bound over it: the account tools' lock keeps them off, and the runs are tried again
    // should one not wait for it), `id -G` of the other user, and `list` and `doctor` as the user.
    std::vector<std::string> seen;
    std::string namespace_error;
    const test::AccountFilesLock no_useradd_meanwhile;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // What a try without the copy made (the home, used) is taken away before the next.
        if (attempt > 0) fs::remove_all(home);
        auto got = test::in_own_mount_namespace({{real, copy_path}}, [&] {
            std::vector<std::string> out;
            out.push_back(test::read_file(real) == copy ? "bound" : "not bound");
            const auto id = run_process({"id", "-G", other.name()}, bounded);
            out.push_back(id ? id->std_out : "");
            for (const char* command : {"list", "doctor"}) {
                int child = -1;
                const RunOutcome r = u.run_vyk({command}, o, child);
                out.insert(out.end(), {std::to_string(child), std::to_string(r.exit_code), r.std_out, r.std_err});
            }
            out.push_back(test::read_file(real) == copy ? "bound" : "not bound");
            return out;
        });
        // A bind made while another test's useradd renames the file may fail too: tried again.
        if (!got) {
            namespace_error = got.error();
            continue;
        }
        ASSERT_EQ(got->size(), 11u);
        seen = *got;
        if (seen[0] == "bound" && seen[10] == "bound") break;
    }
    ASSERT_FALSE(seen.empty()) << namespace_error;
    ASSERT_EQ(seen[0], "bound") << real << " does not read the copy in the namespace";
    ASSERT_EQ(seen[10], "bound") << real << " kept no copy bound over it in 5 tries";
    if (gives_group) {
        ASSERT_TRUE(test::lists_gid(seen[1], u.gid())) << "login gives " << other.name() << " only " << seen[1];
    }
    if (seen[2] == std::to_string(test::kBinaryUnreachableForUser)) {
        GTEST_SKIP() << u.name() << " cannot run " << test::vyk_binary();
    }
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
    const std::string found = fmt::format(fmt::runtime(c.found), fmt::arg("other", other.name()));
    const std::string line = fmt::format(
        "Refusing the qel home: {}: its folder {} can be written by other users (mode 0775: its group {} {}) -- chmod g-w {}",
        home.string(), folder.string(), u.name(), found, folder.string());
    EXPECT_EQ(list_exit, "1");
    EXPECT_EQ(list_err, line + "\n");
    EXPECT_EQ(doctor_out.find("[Pass] home"), std::string::npos) << doctor_out;
    EXPECT_NE(doctor_out.find("[Fail] home: " + line), std::string::npos) << doctor_out;
    EXPECT_EQ(test::tree_below(tmp()), before) << "something was made under a folder others may write";
}

const std::vector<LineCase> kLineCases{
    {"group_commented_out_line", EtcFile::group, "#{user}:x:{gid}:{other}", "has another member, {other}, by /etc/group"},
    {"group_line_beginning_with_minus", EtcFile::group, "-{user}:x:{gid}:{other}", "has another member, {other}, by /etc/group"},
    {"group_line_beginning_with_plus", EtcFile::group, "+{user}:x:{gid}:{other}", "has another member, {other}, by /etc/group"},
    {"group_gid_after_a_blank", EtcFile::group, "o{user}:x: {gid}:{other}", "has another member, {other}, by /etc/group"},
    {"group_gid_with_a_plus_sign", EtcFile::group, "o{user}:x:+{gid}:{other}", "has another member, {other}, by /etc/group"},
    {"passwd_primary_gid_after_a_blank", EtcFile::passwd, " {gid}", "has another member, {other}, by /etc/passwd"},
    {"passwd_primary_gid_with_a_plus_sign", EtcFile::passwd, "+{gid}", "has another member, {other}, by /etc/passwd"},
    {"nsswitch_groups_also_from_ldap", EtcFile::nsswitch, "group:          files ldap",
     "may have members from ldap, by /etc/nsswitch.conf"},
    // Debian's own line: groups from the files and systemd only, as the other rows have them.
    {"nsswitch_groups_from_files_and_systemd", EtcFile::nsswitch, "group:          files systemd", ""},
};

// A folder of root's that root's group may write (root:root 0775), with no member of that group
// but root, above a user's QEL_HOME: only root may write it, and root counts as ours.
class HomeUnderRootsGroup : public test::HomeOfAUser {};

TEST_F(HomeUnderRootsGroup, AFolderOnlyRootMayWriteIsNotRefused) {
    SKIP_UNLESS_USERS_CAN_BE_MADE();
    const test::MadeUser u;
    ASSERT_TRUE(u.made()) << u.error();
    const test::MadeUser other;
    ASSERT_TRUE(other.made()) << other.error();
    const fs::path folder = tmp() / "roots";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    ASSERT_EQ(u.may_make_in(folder), EACCES) << u.name() << " may write in " << folder;
    ASSERT_EQ(other.may_make_in(folder), EACCES) << other.name() << " may write in " << folder;
    const fs::path home = folder / "qel";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), u.uid(), u.gid()), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    const RunOptions o = with_home("QEL_HOME", home);
    RunOutcome r;
    RUN_AS(u, (std::vector<std::string>{"setup", "quarn"}), o, r);
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
    RUN_AS(u, (std::vector<std::string>{"doctor"}), o, r);
    EXPECT_TRUE(r.std_out.starts_with("[Pass] home: " + home.string() + "\n")) << r.std_out;
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupLinesAsLoginReadsThem, ::testing::ValuesIn(kLineCases), test::CaseName{});

}  // namespace
}  // namespace vyk
