#pragma once
// The clocks of a message's road, in one place, with the order between them that the delivery
// rules (D1–D13, docs/delivery.md) stand on: a change that breaks the order does not build. Each
// clock says why it is what it is. The clocks of `sys/` (the room grace, the hook budget) and a
// stop's grace (`perch/stop`) stay where they are and are checked from here.

#include <chrono>

#include "perch/stop.h"
#include "sys/budget.h"
#include "sys/fd.h"

namespace vyk {

// The sender (`messaging/client`).

// A connect to a listener: on loopback a live listener answers at once.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// The sender's wait for the listener's clean close (D1, D2), and its bound on writing the frame:
// long enough for a loaded machine, short enough that a listener that does not run costs a send
// only this, after which the sender spools the message itself.
inline constexpr std::chrono::milliseconds kSenderWait{5000};

// The listener (`messaging/listener`, `messaging/connections`).

// How long one wait of a listener bound without a time-out lasts: its caller looks at its other
// work at least this often.
inline constexpr std::chrono::milliseconds kListenerWait{500};
// TCP_DEFER_ACCEPT: a connection is accepted once its first bytes are in, or after this without.
inline constexpr std::chrono::seconds kDeferAccept{1};
// An accepted connection whose first byte has not come by then is reset: our senders write at once.
inline constexpr std::chrono::milliseconds kFirstByteBound{250};
// A frame that stops moving this long is reset.
inline constexpr std::chrono::milliseconds kProgressBound{5000};
// How long a frame may wait in our hands, its sender waiting, before it is taken over (D4): long
// enough that a reader that merely keeps up costs no spool write.
inline constexpr std::chrono::milliseconds kTakeOverAfter{1000};
// A keep the spool's lock refused is tried again this much later (D5), the write and the
// listener served between.
inline constexpr std::chrono::milliseconds kTakeOverRetry{250};
// After a keep's clean close, how long a sender that has not half-closed yet has to end the
// connection, or to show by a reset that it gave up first (D5).
inline constexpr std::chrono::milliseconds kToldBound{50};
// The teardown's reads of the open and queued connections, in all (D7): their senders have
// written already, or are about to.
inline constexpr std::chrono::milliseconds kTeardownBound{2000};
// The teardown's wait for the record's lock to mark it "BUSY": at the end of a process, a lock
// not had leaves the record naming our pid, which readers find gone soon after.
inline constexpr std::chrono::milliseconds kBusyMarkLockWait{1000};
// The teardown's wait for the registry's lock, for each of its three steps (the open's switch to
// WAL, the table's check, the row's removal): a row not removed names our pid, which the next
// sender finds dead and removes, and a newer poll's registration replaces.
inline constexpr std::chrono::milliseconds kTeardownRegistryWait{250};

// The spool (`messaging/spool`, `messaging/spool_watch`).

// How long a spool connection waits for another process's lock (inside a hook, what its budget
// allows): every connection but a `SpoolWatch` at work on its own rows, and that one at its last
// settle (D11). A poll says its spool is locked only once it has stayed locked this long.
inline constexpr std::chrono::milliseconds kSpoolBusyWait{5000};
// How long a poll's work on its own rows (a `SpoolWatch`'s) waits for another process's lock
// (D10): while it waits it serves no sender.
inline constexpr std::chrono::milliseconds kOwnRowsBusyWait{250};
// A drain whose batch goes out slowly marks the rows handed on so far once this long has passed
// since its last mark (D9); a batch that goes out at once keeps its one mark.
inline constexpr std::chrono::milliseconds kMarkSlowBatchAfter{50};

// The poll's pass (`messaging/pulse`).

// How long a pass waits for the pulse file's lock, tried again at the next pass: meanwhile the
// listener is not served.
inline constexpr std::chrono::milliseconds kPollLockWait{2000};
// How often a poll looks at its perch (D13): whether the perch it found held is free to take, and
// whether its record has come to name another poll of this perch (one stat, and a read only when
// the record changed). Its own clock: neither a long wait nor a blocked line puts it off.
inline constexpr std::chrono::milliseconds kRecordLookEvery{500};

// What a sender's wait keeps beyond a takeover's first keep: for a loaded machine (a slow insert
// and sync, a poll put off the processor) and the keep's retries while the spool stays locked.
inline constexpr std::chrono::milliseconds kTakeOverMargin{3000};

// The order.

// A frame taken over is kept and its sender told well before that sender gives up (D4, D5).
static_assert(kTakeOverAfter + kOwnRowsBusyWait + kToldBound + kTakeOverMargin <= kSenderWait);
// So too after the longest pause of a pass that serves no connection, the pulse file's lock.
static_assert(kPollLockWait + kTakeOverAfter + kOwnRowsBusyWait + kToldBound < kSenderWait);
// A keep the lock refused waits at least as long before its next try as the try waited: while the
// spool stays locked, the write and the listener get half the poll's time at least (D5).
static_assert(kTakeOverRetry >= kOwnRowsBusyWait);
// A sender inside a hook is out of its budget before any takeover: a stalled poll never keeps
// its frame, and the hook spools it itself (D2).
static_assert(HOOK_BUDGET < kTakeOverAfter);
// A sender still writing within its wait is never cut off for a frame that stopped moving.
static_assert(kProgressBound >= kSenderWait);
// The poll's own rows wait less for the lock than anyone else's (D10).
static_assert(kOwnRowsBusyWait < kSpoolBusyWait);
// A write marks before it waits for room sooner than a slow batch would mark, so a kill while
// the reader has stopped shows again only the line that waits (D9).
static_assert(kRoomGrace < kMarkSlowBatchAfter);
// A stopped poll ends within the stop's grace, every wait of its end counted: the teardown's
// registry steps, its "BUSY" mark, its reads of the connections with a second for its keeps (D7),
// then the last settle (D11). So its frames are spooled and its marks made, not left to a kill.
static_assert(3 * kTeardownRegistryWait + kBusyMarkLockWait + kTeardownBound + std::chrono::seconds(1) +
                  kSpoolBusyWait <=
              kPollStopGrace);

}  // namespace vyk
