// `version-remind OLD`: rolls the version sentinel back, so the changelog of the change from OLD
// is offered again.

#include "commands/handlers.h"
#include "hooks/version_changelog.h"

namespace vyk {

int handle(const cmd::VersionRemind& c) { return run_version_remind(c.old); }

}  // namespace vyk
