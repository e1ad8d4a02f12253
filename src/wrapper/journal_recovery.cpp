#include "wrapper/journal_recovery.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "messaging/inflight.h"
#include "messaging/spool.h"
#include "perch/paths.h"
#include "sys/atomic_file.h"
#include "wrapper/control.h"
#include "wrapper/wrapper.h"

namespace vyk {

std::string journal_read_fault(int err) {
    return err == EINVAL ? "not a regular file" : err == ELOOP ? "a symbolic link" : std::strerror(err);
}

void WrapperState::load_journal_mark() {
    auto mark = read_journal_mark(psyche_id);
    if (mark) {
        journal_mark = *mark;
        return;
    }
    journal_mark.reset();
    // No mark of ours: the journal is read whole, a duplicate at worst.
    const auto aside = set_aside_corrupt(journal_mark_path(psyche_id));
    log(fmt::format("inflight.jsonl: how far it was settled cannot be read ({}); {}; it is read whole", mark.error(),
                    aside ? "set aside as " + aside->filename().string() : "left in place: " + aside.error()));
}

void WrapperState::forget_journal_mark() {
    // A mark that cannot be removed names a journal that is gone: a new one that takes its inode
    // is told apart by the hash of its bytes.
    if (journal_mark && remove_journal_mark(psyche_id)) journal_mark.reset();
}

void WrapperState::keep_journal_aside(const std::string& why) {
    if (stopping()) {
        log(why + "; left for the next wrapper");
        return;
    }
    const auto aside = set_aside_corrupt(inflight_journal_path(psyche_id));
    if (aside) log(fmt::format("{}; kept as {}", why, aside->filename().string()));
    else log(fmt::format("{}; left in place: {}", why, aside.error()));
    if (aside) {
        // The next journal is another file.
        uncleared_journal.reset();
        forget_journal_mark();
    }
}

void WrapperState::settle_journal(const std::optional<JournalMark>& read) {
    const Status cleared = clear_inflight(psyche_id);
    if (cleared) {
        uncleared_journal.reset();
        forget_journal_mark();
        return;
    }
    // Logged once, not at every settled delivery while the journal stays (an append-only file).
    if (!told_uncleared)
        log(fmt::format("inflight.jsonl cannot be cleared ({}); all it holds is settled, and only lines added to it "
                        "later are spooled back",
                        cleared.error()));
    told_uncleared = true;
    // Settled for the wrappers after us too: spooled back by each of them, one message would
    // become one more copy at every restart, and twice as many where the journal takes appends.
    const auto mark = read ? read : mark_whole_journal(psyche_id, journal_mark);
    if (mark && mark != journal_mark) {
        if (const Status w = write_journal_mark(psyche_id, *mark); w) {
            journal_mark = mark;
        } else if (!told_mark_unkept) {
            log(fmt::format("inflight.jsonl: how far it is settled cannot be kept ({}); the next wrapper spools it back "
                            "again",
                            w.error()));
            told_mark_unkept = true;
        }
    }
    // This wrapper passes the unchanged journal over without reading it.
    uncleared_journal = journal_stamp(psyche_id);
}

void WrapperState::recover_inflight(bool after_end) {
    // What a journal that could not be cleared holds was settled then: spooled back again at each
    // refused or empty poll, one message would become one more copy every time.
    if (uncleared_journal && journal_stamp(psyche_id) == uncleared_journal) return;
    // How far the wrappers before us settled a journal they could not clear.
    if (after_end) load_journal_mark();
    const InflightRead journal = read_inflight(psyche_id, MAX_JOURNAL_LINE, journal_mark ? &*journal_mark : nullptr);
    // Never cleared unread: whatever stands there is kept, and the next poll journals afresh.
    if (journal.error != 0) {
        keep_journal_aside("inflight.jsonl cannot be read: " + journal_read_fault(journal.error));
        return;
    }
    if (after_end && journal.passed_over > 0)
        log(fmt::format("inflight.jsonl: its first {} bytes were settled by an earlier wrapper; passed over",
                        journal.passed_over));
    size_t spooled = 0, set_aside = 0, unsettled = 0;
    for (const InflightEntry& e : journal.entries) {
        // A cold start drops the signoffs that waited for it; one a killed wrapper held is kept
        // aside instead of ending the new session.
        const bool stale_signoff = after_end && !hydrated_from_handoff && is_init_signoff_envelope(e.body);
        if (!stale_signoff && spool_message(psyche_id, e.from, e.body, vykery_dir())) {
            ++spooled;
            continue;
        }
        if (record_undelivered(e.body, -1)) ++set_aside;
        else ++unsettled;
    }
    for (const std::string& line : journal.unreadable) {
        const bool kept = record_undelivered(line, -1);
        log(fmt::format("inflight.jsonl: a line of {} bytes holds no delivery; {}", line.size(),
                        kept ? "kept in undelivered.jsonl" : "not kept there"));
        if (kept) ++set_aside;
        else ++unsettled;
    }
    for (const size_t bytes : journal.oversized) {
        log(fmt::format("inflight.jsonl: a line of {} bytes is longer than any delivery", bytes));
        ++unsettled;
    }
    if (spooled + set_aside + unsettled > 0)
        log(fmt::format("inflight.jsonl: {} message(s) of {} spooled back, {} kept in undelivered.jsonl", spooled,
                        after_end ? "a wrapper that ended" : "a poll that handed nothing over", set_aside));
    if (unsettled == 0) settle_journal(journal.mark);
    else keep_journal_aside(fmt::format("inflight.jsonl: {} line(s) not settled", unsettled));
}

}  // namespace vyk
