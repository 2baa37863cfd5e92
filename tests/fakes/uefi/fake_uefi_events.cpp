// The fake's events and timers. Time is simulated: a wait moves `now` to the
// first moment one of its events fires, so tests never sleep; a wait that could
// never end is a fault instead of a hang.
#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/fake_uefi_internal.h"

using fake_uefi_detail::as_u64;

namespace {

// Implements the event, timer, stall and task-priority boot services for both firmware forms.
// 64-bit callers arrive through the EFIAPI thunks and 32-bit callers through the functions that
// bind_events puts in the slots; both end in the same fake_uefi method, with pointers widened to
// integers. Events live in events_ under made-up handles, and refresh compares them with the
// shared clock `now`. Methods that return a status open with enter, which may supply a status to
// return at once, and otherwise close the call with leave. bind_events has to run first, as it
// fills the tables and creates the key event.
constexpr uint64_t EVENT_HANDLE_BASE = 0xe7e00000;  // handles fit 32-bit firmware too

// A service table holds plain function pointers with no room for an object, so the thunks find the
// fake through fake_uefi::current().
efi_status_t EFIAPI create_event_64(u32 type, efi_tpl_t tpl, efi_event_notify_t notify, void *context,
                                    efi_event_t *event)
{
    return fake_uefi::current().create_event(type, tpl, as_u64(notify), as_u64(context), as_u64(event));
}
efi_status_t EFIAPI set_timer_64(efi_event_t event, efi_timer_delay_t type, u64 trigger)
{
    return fake_uefi::current().set_timer(as_u64(event), type, trigger);
}
efi_status_t EFIAPI wait_for_event_64(u64 count, efi_event_t *list, u64 *index)
{
    return fake_uefi::current().wait_for_event(count, as_u64(list), as_u64(index));
}
efi_status_t EFIAPI signal_event_64(efi_event_t event) { return fake_uefi::current().signal_event(as_u64(event)); }
efi_status_t EFIAPI check_event_64(efi_event_t event) { return fake_uefi::current().check_event(as_u64(event)); }
efi_status_t EFIAPI close_event_64(efi_event_t event) { return fake_uefi::current().close_event(as_u64(event)); }
efi_status_t EFIAPI stall_64(u64 usec) { return fake_uefi::current().stall(usec); }
efi_tpl_t EFIAPI raise_tpl_64(efi_tpl_t tpl) { return fake_uefi::current().raise_tpl(tpl); }
void EFIAPI restore_tpl_64(efi_tpl_t tpl) { fake_uefi::current().restore_tpl(tpl); }

// Joins a 64-bit argument passed as two 32-bit words, low word first: {1, 2} gives 0x200000001.
// The cast precedes the shift because shifting a 32-bit value by 32 is undefined.
uint64_t words64(const uint32_t *w) { return w[0] | (static_cast<uint64_t>(w[1]) << 32); }

}  // namespace

void fake_uefi::bind_events()
{
    bs64.create_event = create_event_64;
    bs64.set_timer = set_timer_64;
    bs64.wait_for_event = wait_for_event_64;
    bs64.signal_event = signal_event_64;
    bs64.check_event = check_event_64;
    bs64.close_event = close_event_64;
    bs64.stall = stall_64;
    bs64.raise_tpl = raise_tpl_64;
    bs64.restore_tpl = restore_tpl_64;

    auto &slot = bs32->slot;
    slot[BS_CREATE_EVENT] = add_function_32("CreateEvent", [this](const uint32_t *w) {
        return create_event(w[0], w[1], w[2], w[3], w[4]);
    });
    // The trigger is 64 bits wide even for a 32-bit caller, so it takes up words 2 and 3.
    slot[BS_SET_TIMER] = add_function_32(
        "SetTimer", [this](const uint32_t *w) { return set_timer(w[0], w[1], words64(w + 2)); });
    slot[BS_WAIT_FOR_EVENT] = add_function_32(
        "WaitForEvent", [this](const uint32_t *w) { return wait_for_event(w[0], w[1], w[2]); });
    slot[BS_SIGNAL_EVENT] =
        add_function_32("SignalEvent", [this](const uint32_t *w) { return signal_event(w[0]); });
    slot[BS_CHECK_EVENT] =
        add_function_32("CheckEvent", [this](const uint32_t *w) { return check_event(w[0]); });
    slot[BS_CLOSE_EVENT] =
        add_function_32("CloseEvent", [this](const uint32_t *w) { return close_event(w[0]); });
    slot[BS_STALL] = add_function_32("Stall", [this](const uint32_t *w) { return stall(w[0]); });
    slot[BS_RAISE_TPL] = add_function_32("RaiseTPL", [this](const uint32_t *w) { return raise_tpl(w[0]); });
    slot[BS_RESTORE_TPL] = add_function_32("RestoreTPL", [this](const uint32_t *w) {
        restore_tpl(w[0]);
        return efi_status_t{0};
    });

    // con_in's WaitForKey event: signalled while a key is ready.
    wait_for_key_event_ = EVENT_HANDLE_BASE + 16 * next_event_++;
    event_record key_event;
    key_event.type = EVT_NOTIFY_WAIT;
    key_event.wait_for_key = true;
    // Entered directly rather than through create_event, which would log a call and refuse an
    // EVT_NOTIFY_WAIT event without a notify function.
    events_[wait_for_key_event_] = key_event;
    con_in64.wait_for_key = reinterpret_cast<efi_event_t>(static_cast<uintptr_t>(wait_for_key_event_));
    con_in32->wait_for_key = static_cast<uint32_t>(wait_for_key_event_);
}

// A closed event keeps its record but counts as absent. Handles come from a rising counter, so a
// stale handle is refused instead of reaching a newer event.
fake_uefi::event_record *fake_uefi::find_event(uint64_t handle)
{
    auto it = events_.find(handle);
    return it == events_.end() || !it->second.open ? nullptr : &it->second;
}

// Leaves out the key event, which belongs to the firmware, so the count is zero once the program
// has closed its own events.
size_t fake_uefi::open_events() const
{
    size_t n = 0;
    for (const auto &[handle, e] : events_)
        n += e.open && !e.wait_for_key;
    return n;
}

// Brings `signaled` up to date with the clock; callers must run it before reading the flag. For
// the key event the flag simply mirrors key_ready.
void fake_uefi::refresh(event_record &e)
{
    if (e.wait_for_key) {
        e.signaled = key_ready();
        return;
    }
    if (e.armed && e.trigger_at <= now) {
        e.signaled = true;
        // A periodic timer moves on by one period per refresh, so missed ticks are delivered one
        // by one: due at 100 with period 50 and `now` at 220, it fires for 100, 150 and 200, then
        // waits for 250.
        if (e.period)
            e.trigger_at += e.period;
        else
            e.armed = false;
    }
}

efi_status_t fake_uefi::create_event(uint32_t type, uint64_t notify_tpl, uint64_t notify, uint64_t context,
                                     uint64_t event_out)
{
    efi_status_t s;
    if (enter("CreateEvent", {type, notify_tpl, notify, context, event_out}, &s))
        return s;
    if (event_out == 0 || ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) && notify == 0))
        return leave(EFI_INVALID_PARAMETER);
    const uint64_t handle = EVENT_HANDLE_BASE + 16 * next_event_++;
    event_record e;
    e.type = type;
    e.notify = notify;
    e.context = context;
    events_[handle] = e;
    store_uintn(event_out, handle);
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::set_timer(uint64_t event, uint32_t type, uint64_t trigger)
{
    efi_status_t s;
    if (enter("SetTimer", {event, type, trigger}, &s))
        return s;
    event_record *e = find_event(event);
    if (!e || !(e->type & EVT_TIMER) || type > TimerRelative)
        return leave(EFI_INVALID_PARAMETER);
    e->armed = type != TimerCancel;
    e->period = type == TimerPeriodic ? trigger : 0;
    // An overflowing sum is pinned to UINT64_MAX, which wait_for_event treats as a time that does
    // not come.
    if (__builtin_add_overflow(now, trigger, &e->trigger_at))
        e->trigger_at = UINT64_MAX;
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::wait_for_event(uint64_t count, uint64_t list, uint64_t index_out)
{
    efi_status_t s;
    if (enter("WaitForEvent", {count, list, index_out}, &s))
        return s;
    if (count == 0 || list == 0 || index_out == 0)
        return leave(EFI_INVALID_PARAMETER);
    // The caller's list holds native-width handles: 4 bytes apart in the 32-bit form, 8 in the
    // 64-bit one.
    const size_t entry = in_32bit_ ? 4 : 8;
    std::vector<uint64_t> handles;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t h = load_uintn(list + i * entry);
        event_record *e = find_event(h);
        if (!e || (e->type & EVT_NOTIFY_SIGNAL)) {
            // The index tells the caller which entry was refused. The whole list is checked before
            // any event is refreshed or consumed.
            store_uintn(index_out, i);
            return leave(EFI_INVALID_PARAMETER);
        }
        handles.push_back(h);
    }
    // Each pass refreshes the events in list order, so the lowest signalled index wins and later
    // ones keep their signal. If none is ready, the clock jumps to the earliest known moment and
    // the pass repeats.
    for (;;) {
        uint64_t next = UINT64_MAX;
        for (uint64_t i = 0; i < count; i++) {
            event_record &e = events_[handles[i]];
            refresh(e);
            if (e.signaled) {
                // Reporting an event consumes its signal, except for the key event, whose state
                // follows the key queue.
                if (!e.wait_for_key)
                    e.signaled = false;
                store_uintn(index_out, i);
                return leave(EFI_SUCCESS);
            }
            if (e.wait_for_key && !keys_.empty())
                next = std::min(next, keys_.front().at);
            else if (e.armed)
                next = std::min(next, e.trigger_at);
        }
        // With no moment to move to, or none later than `now`, another pass would change nothing.
        if (next == UINT64_MAX || next <= now)
            throw fake_uefi_fault{"WaitForEvent would wait forever"};
        now = next;
    }
}

efi_status_t fake_uefi::signal_event(uint64_t event)
{
    efi_status_t s;
    if (enter("SignalEvent", {event}, &s))
        return s;
    event_record *e = find_event(event);
    if (!e)
        return leave(EFI_INVALID_PARAMETER);
    e->signaled = true;
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::check_event(uint64_t event)
{
    efi_status_t s;
    if (enter("CheckEvent", {event}, &s))
        return s;
    event_record *e = find_event(event);
    if (!e || (e->type & EVT_NOTIFY_SIGNAL))
        return leave(EFI_INVALID_PARAMETER);
    refresh(*e);
    if (!e->signaled)
        return leave(EFI_NOT_READY);
    // As in wait_for_event, a successful check uses up the signal, so a second check without a new
    // one gives EFI_NOT_READY.
    if (!e->wait_for_key)
        e->signaled = false;
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::close_event(uint64_t event)
{
    efi_status_t s;
    if (enter("CloseEvent", {event}, &s))
        return s;
    event_record *e = find_event(event);
    if (!e || e->wait_for_key)
        return leave(EFI_INVALID_PARAMETER);
    e->open = false;
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::stall(uint64_t usec)
{
    efi_status_t s;
    if (enter("Stall", {usec}, &s))
        return s;
    // The clock counts in 100 ns units, as timer triggers do, so a stall of 50 microseconds adds
    // 500.
    now += usec * 10;
    return leave(EFI_SUCCESS);
}

uint64_t fake_uefi::raise_tpl(uint64_t new_tpl)
{
    efi_status_t s;
    // RaiseTPL returns the old level and has no way to report an error, so the answer of enter is
    // not used; leave gets the old level as the result.
    enter("RaiseTPL", {new_tpl}, &s);
    const uint64_t old = tpl;
    tpl = new_tpl;
    leave(old);
    return old;
}

void fake_uefi::restore_tpl(uint64_t old_tpl)
{
    efi_status_t s;
    enter("RestoreTPL", {old_tpl}, &s);
    tpl = old_tpl;
    leave(EFI_SUCCESS);
}
