#pragma once
// Fixture for homes another user reaches: the scratch directory is one they may pass through
// (0711, as /home is), holding "shared", a folder they may write in (/tmp's mode); vyk runs with a
// QEL_HOME the test picks there.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process_helpers.h"
#include "support/support.h"

namespace vyk::test {

class SharedScratch : public HomeTest {
protected:
    SharedScratch() {
        ::chmod(tmp().c_str(), 0711);
        fs::create_directories(shared());
        ::chmod(shared().c_str(), 01777);
    }
    fs::path shared() const { return tmp() / "shared"; }
    // vyk `args` in `cwd` with `qel_home` as its home and `input` on stdin.
    RunOutcome vyk_in(const fs::path& cwd, const std::vector<std::string>& args, const std::string& input,
                      const fs::path& qel_home) const {
        RunOptions o;
        o.cwd = cwd.string();
        o.stdin_bytes = input;
        o.timeout = std::chrono::seconds(30);
        o.set = {{"QEL_HOME", qel_home.string()}};
        auto r = run_vyk(args, o);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RunOutcome{};
    }
};

}  // namespace vyk::test
