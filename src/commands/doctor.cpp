// `doctor [--fix]`: one line "[<status>] <name>: <detail>" per check; exit 1 when one failed. Names
// and details hold names others chose (a refused home's entries), so no control character of
// theirs goes out raw: no row can be forged, nor the terminal moved.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "commands/handlers.h"
#include "hooks/doctor.h"
#include "sys/text.h"

namespace vyk {

int handle(const cmd::Doctor& c) {
    bool failed = false;
    std::string out;
    for (const DoctorCheck& row : run_doctor_checks(c.fix)) {
        out += fmt::format("[{}] {}: {}\n", diag_status_text(row.status), printable(row.name), printable(row.detail));
        failed = failed || row.status == DiagStatus::Fail;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return failed ? 1 : 0;
}

}  // namespace vyk
