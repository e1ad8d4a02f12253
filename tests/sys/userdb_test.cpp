// systemd's user database as its NSS module reads it: which drop-in entries count (an earlier
// folder first, a mask, what is not a regular file), what a membership's name and a record's JSON
// give, which services are asked, and a record that cannot be read.

#include "sys/userdb.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

class UserDbReading : public ::testing::Test {
protected:
    UserDbReading() {
        for (const char* d : {"etc", "run", "lib"}) fs::create_directories(dir_.path() / d);
        fs::create_directories(dir_.path() / "services");
        places_ = {{at("etc"), at("run"), at("missing"), at("lib")}, at("services")};
    }
    std::string at(const std::string& rel) const { return (dir_.path() / rel).string(); }
    void write(const std::string& rel, const std::string& text) const { test::write_file(dir_.path() / rel, text); }
    // A socket bound at `rel` (nobody listens: the module would only fail to connect later).
    void socket_at(const std::string& rel) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = at(rel);
        ASSERT_LT(p.size(), sizeof a.sun_path);
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        sockets_.push_back(fd);
    }
    ~UserDbReading() override {
        for (const int fd : sockets_) ::close(fd);
    }
    test::TempDir dir_;
    UserDbPlaces places_;
    std::vector<int> sockets_;
};

TEST_F(UserDbReading, MembershipsAreTheNamesOfRegularFilesAnEarlierFolderDoesNotMask) {
    write("etc/u2:u1.membership", "{\"userName\":\"u2\",\"groupName\":\"u1\"}");
    write("lib/u2:u1.membership", "x");              // hidden by the earlier folder's
    write("run/u3:u1.membership", "not json at all");  // what it holds is never read
    write("run/u4:u1.membership", "");                // an empty one masks...
    write("lib/u4:u1.membership", "x");               // ...this one
    ASSERT_EQ(::symlink("/dev/null", at("etc/u5:u1.membership").c_str()), 0);  // so does /dev/null
    write("lib/u5:u1.membership", "x");
    ASSERT_EQ(::mkfifo(at("run/u6:u1.membership").c_str(), 0644), 0);  // not a file: passed over, not waited on
    fs::create_directories(dir_.path() / "run/u7:u1.membership");
    write("run/.u8:u1.membership", "x");       // hidden
    write("run/u9:u1.membershipx", "x");       // another suffix
    write("run/nocolon.membership", "x");      // no user and group in its name
    write("run/u10:u1:x.membership", "x");     // the user ends at the first ':'
    write("run/sub/u11:u1.membership", "x");   // only a folder's own entries
    test::write_file(dir_.path() / "target", "x");
    ASSERT_EQ(::symlink(at("target").c_str(), at("lib/u12:u1.membership").c_str()), 0);

    const UserDb db = read_userdb(places_);
    std::vector<std::string> got;
    for (const UserDbMembership& m : db.memberships) got.push_back(m.user + " in " + m.group + " by " + m.path);
    EXPECT_EQ(got, (std::vector<std::string>{"u2 in u1 by " + at("etc/u2:u1.membership"),
                                             "u10 in u1:x by " + at("run/u10:u1:x.membership"),
                                             "u3 in u1 by " + at("run/u3:u1.membership"),
                                             "u12 in u1 by " + at("lib/u12:u1.membership")}));
    EXPECT_EQ(db.unreadable, "");
}

TEST_F(UserDbReading, RecordsGiveTheirPrimaryGroupsAndMembers) {
    write("etc/u3.user", R"({"userName":"u3","uid":1503,"gid":1001,"memberOf":["u9"]})");
    write("run/u4.user", R"({"userName":"u4","uid":1504})");  // its uid stands for its gid
    write("run/u5.user", R"({"userName":"u5","uid":1505,"gid":"1001",)"
                         R"("perMachine":[{"matchMachineId":"x","gid":1002},{"matchHostname":"y","uid":1003}],)"
                         R"("binding":{"m":{"gid":1004}}})");
    write("lib/u3.user", R"({"userName":"u3","uid":1503,"gid":7})");  // hidden by the earlier one
    write("lib/team.group", R"({"groupName":"team","gid":2000,"members":["u2",7,"u3"],"administrators":["u4"]})");
    write("lib/noname.group", R"({"gid":2001})");

    const UserDb db = read_userdb(places_);
    ASSERT_EQ(db.users.size(), 3u);
    EXPECT_EQ(db.users[0].name, "u3");
    EXPECT_EQ(db.users[0].uid, 1503u);
    EXPECT_EQ(db.users[0].gids, std::vector<uint32_t>{1001});
    EXPECT_EQ(db.users[0].path, at("etc/u3.user"));
    EXPECT_EQ(db.users[1].gids, std::vector<uint32_t>{1504});
    EXPECT_EQ(db.users[2].gids, (std::vector<uint32_t>{1505, 1002, 1003, 1004}));
    ASSERT_EQ(db.groups.size(), 2u);
    EXPECT_EQ(db.groups[0].name, "noname");  // named by its file
    EXPECT_EQ(db.groups[1].name, "team");
    EXPECT_EQ(db.groups[1].gid, 2000u);
    EXPECT_EQ(db.groups[1].members, (std::vector<std::string>{"u2", "u3"}));
    EXPECT_EQ(db.unreadable, "");
}

TEST_F(UserDbReading, ARecordThatCannotBeReadIsSaidSo) {
    write("run/a.user", R"({"userName":"a","uid":1,"gid":2)");
    write("run/b.group", R"(["not an object"])");
    EXPECT_EQ(read_userdb(places_).unreadable, at("run/a.user") + ", which does not parse");
    fs::remove(dir_.path() / "run/a.user");
    EXPECT_EQ(read_userdb(places_).unreadable, at("run/b.group") + ", which does not parse");
}

TEST_F(UserDbReading, ServicesAreTheSocketsTheModuleAsksOfItsOwn) {
    for (const char* s : {"io.systemd.Home", "io.systemd.DynamicUser", "io.systemd.Multiplexer",
                          "io.systemd.NameServiceSwitch", "io.systemd.DropIn", ".hidden"})
        ASSERT_NO_FATAL_FAILURE(socket_at(std::string("services/") + s));
    write("services/com.example.NotASocket", "");
    const UserDb db = read_userdb(places_);
    EXPECT_EQ(db.services, (std::vector<std::string>{"io.systemd.DynamicUser", "io.systemd.Home"}));
    EXPECT_EQ(db.services_dir, at("services"));
    EXPECT_TRUE(userdb_service_may_give("io.systemd.Home", 1001));
    EXPECT_FALSE(userdb_service_may_give("io.systemd.DynamicUser", 1001));
    EXPECT_TRUE(userdb_service_may_give("io.systemd.DynamicUser", 61184));
    EXPECT_TRUE(userdb_service_may_give("io.systemd.DynamicUser", 65519));
    EXPECT_FALSE(userdb_service_may_give("io.systemd.DynamicUser", 65520));
}

TEST_F(UserDbReading, NothingThereGivesNothing) {
    const UserDb db = read_userdb({{at("none1"), at("none2")}, at("none3")});
    EXPECT_TRUE(db.memberships.empty() && db.users.empty() && db.groups.empty() && db.services.empty());
    EXPECT_EQ(db.unreadable, "");
}

}  // namespace
}  // namespace vyk
