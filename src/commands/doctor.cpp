// `doctor [--fix]`: one line "[<status>] <name>: <detail>" per check; exit 1 when one failed.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "commands/handlers.h"
#include "hooks/doctor.h"

namespace vyk {

int handle(const cmd::Doctor& c) {
    bool failed = false;
    std::string out;
    for (const DoctorCheck& row : run_doctor_checks(c.fix)) {
        out += fmt::format("[{}] {}: {}\n", diag_status_text(row.status), row.name, row.detail);
        failed = failed || row.status == DiagStatus::Fail;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return failed ? 1 : 0;
}

}  // namespace vyk
