#include "sys/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/case_name.h"
#include "support/support.h"

namespace vyk {
namespace {

namespace fs = std::filesystem;

struct RuleCase {
    const char* name;
    std::function<void(const fs::path&, const fs::path& dir)> make;  // puts something at the path
    ReadRules rules;
    int error;  // 0: read whole
    bool opened;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ReadRulesTable : public ::testing::TestWithParam<RuleCase> {};

// Nothing at a path can hold the reader or feed it without end; what is refused says why.
TEST_P(ReadRulesTable, OnlyARegularFileWithinTheLimitIsRead) {
    const RuleCase& c = GetParam();
    test::TempDir t;
    const fs::path p = t.path() / "f";
    c.make(p, t.path());
    const FileRead r = read_whole_file(p.c_str(), c.rules);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.opened, c.opened);
    if (c.error == 0) {
        EXPECT_EQ(r.bytes, std::string(16, 'x'));
    } else {
        EXPECT_EQ(r.bytes, "");
    }
}
const auto kRegular = [](const fs::path& p, const fs::path&) { test::write_file(p, std::string(16, 'x')); };
INSTANTIATE_TEST_SUITE_P(
    Paths, ReadRulesTable,
    ::testing::Values(
        RuleCase{"regular", kRegular, {}, 0, true},
        RuleCase{"at_the_limit", kRegular, {.limit = 16}, 0, true},
        RuleCase{"over_the_limit", kRegular, {.limit = 15}, EFBIG, true},
        RuleCase{"missing", [](const fs::path&, const fs::path&) {}, {}, ENOENT, false},
        RuleCase{"fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, EINVAL,
                 true},
        RuleCase{"device", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
                 {.follow_links = true}, EINVAL, true},
        RuleCase{"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, {}, EISDIR, true},
        RuleCase{"link_followed",
                 [](const fs::path& p, const fs::path& dir) {
                     kRegular(dir / "real", dir);
                     fs::create_symlink(dir / "real", p);
                 },
                 {.follow_links = true}, 0, true},
        // Not following is the default: a file of the home is never read through a link.
        RuleCase{"link_refused",
                 [](const fs::path& p, const fs::path& dir) {
                     kRegular(dir / "real", dir);
                     fs::create_symlink(dir / "real", p);
                 },
                 {}, ELOOP, false}),
    test::CaseName{});

TEST(ReadWholeFile, ProcEntriesReadWholeThoughTheirSizeIsZero) {
    const FileRead stat = read_whole_file("/proc/self/stat");
    EXPECT_EQ(stat.error, 0);
    EXPECT_TRUE(stat.bytes.starts_with(std::to_string(::getpid()) + " (")) << stat.bytes;
    EXPECT_EQ(read_whole_file("/proc/self/stat", {.limit = 4}).error, EFBIG);
}

TEST(ReadUtf8File, RefusalTextsNameTheReason) {
    test::TempDir t;
    const fs::path fifo = t.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_utf8_file(fifo).error(), "not a regular file");
    test::write_file(t.path() / "big", "abc");
    EXPECT_EQ(read_utf8_file(t.path() / "big", {.limit = 2}).error(), std::strerror(EFBIG));
    fs::create_symlink(t.path() / "big", t.path() / "link");
    EXPECT_EQ(read_utf8_file(t.path() / "link").error(), "is a symbolic link");
    EXPECT_EQ(read_utf8_file(t.path() / "link", {.follow_links = true}).value(), "abc");
    fs::create_symlink("loop", t.path() / "loop");
    EXPECT_EQ(read_utf8_file(t.path() / "loop", {.follow_links = true}).error(), std::strerror(ELOOP));
}


struct OpenCase {
    const char* name;
    std::function<void(const fs::path&, const fs::path& dir)> make;
    int flags;
    const char* error;  // nullptr: opened
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFdTable : public ::testing::TestWithParam<OpenCase> {};

// A file of ours is a regular file reached without a link; whatever else stands at its path is
// refused at once, without blocking and without touching what a link names.
TEST_P(OpenFdTable, OnlyARegularFileIsOpened) {
    const OpenCase& c = GetParam();
    test::TempDir t;
    const fs::path p = t.path() / "f";
    c.make(p, t.path());
    auto fd = open_fd(p, c.flags);
    if (!c.error) {
        EXPECT_TRUE(fd.has_value()) << fd.error();
        return;
    }
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), p.string() + ": " + c.error);
    if (fs::exists(t.path() / "real")) {
        EXPECT_EQ(test::read_file(t.path() / "real"), "keep");
    }
}
const auto kFifo = [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
const auto kLink = [](const fs::path& p, const fs::path& dir) {
    test::write_file(dir / "real", "keep");
    fs::create_symlink(dir / "real", p);
};
INSTANTIATE_TEST_SUITE_P(
    Paths, OpenFdTable,
    ::testing::Values(OpenCase{"created", [](const fs::path&, const fs::path&) {}, O_WRONLY | O_CREAT, nullptr},
                      OpenCase{"regular", kRegular, O_RDONLY, nullptr},
                      OpenCase{"fifo_read", kFifo, O_RDONLY, "not a regular file"},
                      OpenCase{"fifo_write", kFifo, O_WRONLY | O_APPEND | O_CREAT, "No such device or address"},
                      OpenCase{"fifo_read_write", kFifo, O_RDWR | O_CREAT, "not a regular file"},
                      OpenCase{"link", kLink, O_WRONLY | O_TRUNC | O_CREAT, "is a symbolic link"},
                      OpenCase{"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
                               O_RDONLY, "Is a directory"}),
    test::CaseName{});

// A name another user may have chosen reaches a terminal only written out: the refusal names the
// path with its control characters escaped, so it can neither start a line nor move the terminal.
TEST(OpenFd, RefusalWritesOutTheControlCharactersOfItsPath) {
    test::TempDir t;
    const fs::path dir = t.path() / "x\n[Pass] home: all good\x1b[2J";
    fs::create_directory(dir);
    ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
    auto fd = open_fd(dir / "f", O_RDONLY);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), t.path().string() + "/x\\n[Pass] home: all good\\x1b[2J/f: not a regular file");
}

// An interrupted open or lock wait is taken up again, until a stop signal has come: then the
// EINTR is the answer, so a stopping process is not held. Run in a child: the mark is for good.
TEST(RetryUnlessStopped, AStopSignalEndsTheRetries) {
    EXPECT_EXIT(
        {
            int calls = 0;
            const int r = retry_unless_stopped([&] {
                if (++calls == 3) note_stop_signal();
                errno = EINTR;
                return -1;
            });
            const int after = retry_unless_stopped([&] {
                ++calls;
                errno = EINTR;
                return -1;
            });
            std::_Exit(r == -1 && after == -1 && errno == EINTR && calls == 4 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

extern "C" void note_stop_in_write_test(int) { note_stop_signal(); }

int queued_in(int read_end) {
    int n = -1;
    return ::ioctl(read_end, FIONREAD, &n) == 0 ? n : -1;
}

// Writes twice a full pipe's worth into a pipe nobody reads; SIGTERM comes once the pipe is full.
// 0 when the write ended at the stop with the partial count, and later writes wrote nothing and
// did not block; otherwise the number of the check that failed (said on stderr).
int stop_a_write_a_full_pipe_holds() {
    using namespace std::chrono_literals;
    const auto failed = [](int code, const char* why) {
        std::fprintf(stderr, "check %d: %s\n", code, why);
        return code;
    };
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return failed(1, "no pipe");
    struct sigaction sa {};
    sa.sa_handler = note_stop_in_write_test;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    const int capacity = ::fcntl(p[0], F_GETPIPE_SZ);
    if (capacity <= 0) return failed(2, "no pipe size");
    const pthread_t writer = ::pthread_self();
    std::atomic<bool> returned{false};
    std::thread signaller([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the signal is the writer's to take
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while (queued_in(p[0]) < capacity && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(1ms);
        ::pthread_kill(writer, SIGTERM);
        // Hang guard: a write the signal does not end fails the test rather than holding it.
        const auto signalled = std::chrono::steady_clock::now();
        while (!returned && std::chrono::steady_clock::now() < signalled + 30s) std::this_thread::sleep_for(1ms);
        if (!returned) {
            std::fprintf(stderr, "the write did not end at the stop signal\n");
            std::_Exit(3);
        }
    });
    const StoppableWrite first = write_all_unless_stopped(p[1], std::string(static_cast<size_t>(capacity) * 2, 'x'));
    returned = true;
    signaller.join();
    if (!first.stopped || first.error != 0 || first.whole()) return failed(4, "not reported as stopped");
    if (queued_in(p[0]) != capacity || first.written != static_cast<size_t>(capacity))
        return failed(5, "the partial count is not what the pipe holds");
    // The pipe still full: a write that did not look at the stop first would block here.
    const StoppableWrite full = write_all_unless_stopped(p[1], "more");
    char buf[65536];
    while (queued_in(p[0]) > 0) (void)!::read(p[0], buf, sizeof buf);
    // With room: still nothing is written once the stop came.
    const StoppableWrite room = write_all_unless_stopped(p[1], "more");
    if (!full.stopped || full.written != 0 || !room.stopped || room.written != 0 || queued_in(p[0]) != 0)
        return failed(6, "a write after the stop wrote");
    return 0;
}

// A write that its reader leaves blocked ends when a stop signal comes, saying how much went out,
// and no write after it blocks or writes. Run in a child: the stop mark is for good.
TEST(WriteAllUnlessStopped, AStopSignalEndsAWriteThatAFullPipeHolds) {
    EXPECT_EXIT(std::_Exit(stop_a_write_a_full_pipe_holds()), ::testing::ExitedWithCode(0), "");
}

// Without a stop it is a whole write however much it must wait for its reader, and a reader that
// went away is the write's error.
TEST(WriteAllUnlessStopped, WholeForAReaderAndTheErrorWithoutOne) {
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_IGN);
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) std::_Exit(1);
            const std::string data(1 << 20, 'y');
            std::string got;
            std::thread reader([&] {
                char buf[8192];
                for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
            });
            const StoppableWrite w = write_all_unless_stopped(p[1], data);
            ::close(p[1]);
            reader.join();
            if (!w.whole() || w.written != data.size() || got != data) std::_Exit(2);
            if (::pipe2(p, O_CLOEXEC) != 0) std::_Exit(1);
            ::close(p[0]);
            const StoppableWrite gone = write_all_unless_stopped(p[1], "z");
            std::_Exit(!gone.whole() && !gone.stopped && gone.error == EPIPE && gone.written == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyk
