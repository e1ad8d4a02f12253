#pragma once
// The wrapper's side of the delivery journal ("inflight.jsonl", messaging/inflight): what a new
// wrapper, or an inner poll that handed nothing over, finds in it is spooled back; a journal all
// of whose lines are settled is cleared, or, when it cannot be, marked settled up to its end in a
// record that outlives the wrapper, so that no later wrapper spools those lines back again. The
// operations are WrapperState's (`recover_inflight`, `settle_journal`, `keep_journal_aside`,
// `load_journal_mark`, `forget_journal_mark`), defined in journal_recovery.cpp; this header holds
// the pure piece.

#include <string>

namespace vyk {

// Why the journal could not be read, for the log: "not a regular file", "a symbolic link", or
// the system's text of `err`.
std::string journal_read_fault(int err);

}  // namespace vyk
