#pragma once
// One handler per subcommand: reads the decoded arguments, runs the operation, prints, and returns
// the exit code. Each lives in src/commands/<name>.cpp (live_<name>.cpp for `live`) once its
// operation exists; until then its placeholder is in src/commands/not_available.cpp.

#include "cli/commands.h"

namespace vyk {

int handle(const cmd::Setup& c);
int handle(const cmd::Poll& c);
int handle(const cmd::Send& c);
int handle(const cmd::Ring& c);
int handle(const cmd::List& c);
int handle(const cmd::Whoami& c);
int handle(const cmd::Stop& c);
int handle(const cmd::CleanupSession& c);
int handle(const cmd::VqdSetup& c);
int handle(const cmd::Reboot& c);
int handle(const cmd::Signoff& c);
int handle(const cmd::Stash& c);
int handle(const cmd::Reply& c);
int handle(const cmd::SessionResume& c);
int handle(const cmd::PluginSessionStart& c);
int handle(const cmd::Live& c);  // hands the LiveCommand to the handlers below (dispatch.cpp)
int handle(const cmd::NewAlarm& c);
int handle(const cmd::VersionRemind& c);
int handle(const cmd::HookSubagentStart& c);
int handle(const cmd::HookSubagentStop& c);
int handle(const cmd::ListWorking& c);
int handle(const cmd::PsycheWrapper& c);
int handle(const cmd::SpineWrapper& c);
int handle(const cmd::TouchWrapper& c);
int handle(const cmd::HookCheck& c);
int handle(const cmd::HookIdle& c);
int handle(const cmd::HookPrompt& c);
int handle(const cmd::Doctor& c);
int handle(const cmd::EchoCommune& c);

int handle(const live_cmd::Start& c);
int handle(const live_cmd::Stop& c);
int handle(const live_cmd::List& c);
int handle(const live_cmd::Commune& c);
int handle(const live_cmd::PulseWait& c);
int handle(const live_cmd::ListPsyches& c);
int handle(const live_cmd::ContextSave& c);
int handle(const live_cmd::PsycheDownload& c);
int handle(const live_cmd::ClearPsyche& c);
int handle(const live_cmd::SuppressDrift& c);
int handle(const live_cmd::Revive& c);
int handle(const live_cmd::BootSpine& c);
int handle(const live_cmd::Signoff& c);
int handle(const live_cmd::AmendSignoff& c);
int handle(const live_cmd::Fork& c);
int handle(const live_cmd::PickSpec& c);

}  // namespace vyk
