/*
 * Delivers messages to handlers registered under integer handles, on one bound UI thread, with
 * posted (fire-and-forget) and sent (caller waits for the result) delivery. All shared state sits
 * in one State guarded by a single mutex. Post appends to the posted deque. Send from another
 * thread queues a SentItem and blocks on senderCv until a pump on the UI thread marks it Done or
 * Failed. The pumps serve sent items before posted ones and run handlers with the lock released,
 * so a handler may itself post, send or register, and a thread blocked in Send is answered even
 * while the UI thread is waiting on something else.
 */
#include "platform/system/MessageQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/core/Errors.h"

namespace tarvo::platform {

using Clock = std::chrono::steady_clock;

namespace {

// How often a waiting UI thread looks at a condition that nobody announces
// with Wake(): short enough that a finished worker is noticed at once to a
// user, long enough to cost nothing.
constexpr auto kPollSlice = std::chrono::milliseconds(5);

// Shared by the sender and the UI thread, and every field is read or written under State::m. The
// status goes Pending, then Running, then Done, or Pending straight to Failed. A sender's timeout
// removes the item only while it is still Pending.
struct SentItem {
  enum class Status { Pending, Running, Done, Failed };
  Message msg;
  Status status = Status::Pending;
  std::uint32_t error = 0;
  std::intptr_t result = 0;
  std::exception_ptr exception;
};

// No deadline stands for kInfinite; timeoutMs 0 gives a deadline of now, so Expired is already
// true at the first check.
std::optional<Clock::time_point> DeadlineAfter(std::uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// The next moment a waiting loop wakes: a poll slice later, but not past the deadline.
Clock::time_point NextSlice(const std::optional<Clock::time_point>& deadline) {
  const auto slice = Clock::now() + kPollSlice;
  return deadline ? std::min(slice, *deadline) : slice;
}

// With no deadline this is always false.
bool Expired(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

struct MessageQueue::State {
  mutable std::mutex m;
  std::condition_variable uiCv;      // the UI thread waits for work or a Wake
  std::condition_variable senderCv;  // senders wait for their answer
  std::thread::id uiThread;
  bool shutdown = false;
  // Waiters copy this under the lock and wake when it changes, so a Wake that comes after the copy
  // is never missed.
  std::uint64_t wakes = 0;
  // Handles are counted up from here: the first Register answers 0x10000, the next 0x10001.
  WindowHandle nextHandle = 0x10000;
  // Kept behind shared_ptr so a pump can copy the handler out, unlock and call it, and an
  // Unregister during that call does not destroy it midway.
  std::map<WindowHandle, std::shared_ptr<const MessageHandler>> targets;
  std::deque<Message> posted;
  std::deque<std::shared_ptr<SentItem>> sent;

  // Fails pending sent messages that match, under the lock.
  template <typename Pred>
  void FailSent(Pred pred, std::uint32_t error) {
    // Erasing matching items means a sender that later times out finds nothing left to remove.
    // notify_all is needed because every sender waits on the same condition variable.
    for (auto it = sent.begin(); it != sent.end();) {
      if (pred(**it)) {
        (*it)->status = SentItem::Status::Failed;
        (*it)->error = error;
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
    senderCv.notify_all();
  }
};

// The constructing thread counts as the UI thread until BindToCurrentThread moves it.
MessageQueue::MessageQueue() : fState(std::make_shared<State>()) {
  fState->uiThread = std::this_thread::get_id();
}

MessageQueue::~MessageQueue() {
  Shutdown();
}

MessageQueue& MessageQueue::UI() {
  // Never destroyed: libraries may still post from their own teardown.
  static MessageQueue* queue = new MessageQueue();
  return *queue;
}

void MessageQueue::BindToCurrentThread() {
  std::lock_guard lock(fState->m);
  fState->uiThread = std::this_thread::get_id();
}

bool MessageQueue::IsUIThread() const {
  std::lock_guard lock(fState->m);
  return fState->uiThread == std::this_thread::get_id();
}

void MessageQueue::RequireUIThread(const char* what) const {
  if (!IsUIThread())
    throw std::logic_error(std::string("MessageQueue::") + what + " called outside the UI thread");
}

// --- targets -------------------------------------------------------------------------

WindowHandle MessageQueue::Register(MessageHandler handler) {
  if (!handler) throw std::invalid_argument("MessageQueue::Register: empty handler");
  std::lock_guard lock(fState->m);
  const WindowHandle h = fState->nextHandle++;
  fState->targets.emplace(h, std::make_shared<const MessageHandler>(std::move(handler)));
  return h;
}

std::vector<Message> MessageQueue::Unregister(WindowHandle target) {
  std::vector<Message> dropped;
  std::lock_guard lock(fState->m);
  // An unknown or already removed handle answers an empty list and touches no queue.
  if (fState->targets.erase(target) == 0) return dropped;
  auto& posted = fState->posted;
  for (auto it = posted.begin(); it != posted.end();) {
    if (it->target == target) {
      dropped.push_back(*it);
      it = posted.erase(it);
    } else {
      ++it;
    }
  }
  // Only sends still queued fail; one whose handler is already running keeps its own copy of the
  // handler and completes normally.
  fState->FailSent([target](const SentItem& s) { return s.msg.target == target; },
                   ERROR_INVALID_HANDLE);
  return dropped;
}

bool MessageQueue::IsRegistered(WindowHandle target) const {
  std::lock_guard lock(fState->m);
  return fState->targets.contains(target);
}

// --- delivery ------------------------------------------------------------------------

bool MessageQueue::Post(WindowHandle target, std::uint32_t message, std::uintptr_t wParam,
                        std::intptr_t lParam) {
  std::lock_guard lock(fState->m);
  if (fState->shutdown) {
    SetLastError(ERROR_CANCELLED);
    return false;
  }
  if (!fState->targets.contains(target)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  fState->posted.push_back({target, message, wParam, lParam});
  fState->uiCv.notify_all();
  return true;
}

std::optional<std::intptr_t> MessageQueue::Send(WindowHandle target, std::uint32_t message,
                                                std::uintptr_t wParam, std::intptr_t lParam,
                                                std::uint32_t timeoutMs) {
  // Keep the state alive while waiting, whatever happens to the queue object.
  const std::shared_ptr<State> state = fState;
  // The lock is held until the item is queued, so a concurrent Unregister or Shutdown either
  // happens before and is reported, or finds the item and fails it.
  std::unique_lock lock(state->m);
  if (state->shutdown) {
    SetLastError(ERROR_CANCELLED);
    return std::nullopt;
  }
  auto handler = state->targets.find(target);
  if (handler == state->targets.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }

  // A send from the UI thread calls the handler directly, with no lock held, because queuing it
  // and waiting would block the only thread that pumps.
  if (state->uiThread == std::this_thread::get_id()) {
    auto h = handler->second;
    lock.unlock();
    return (*h)(message, wParam, lParam);
  }

  auto item = std::make_shared<SentItem>();
  item->msg = {target, message, wParam, lParam};
  state->sent.push_back(item);
  state->uiCv.notify_all();

  const auto deadline = DeadlineAfter(timeoutMs);
  auto finished = [&] {
    return item->status == SentItem::Status::Done || item->status == SentItem::Status::Failed;
  };
  // The deadline only covers the wait before pickup: once the handler is Running, the sender waits
  // for it to finish. For example, with 100 ms and a handler that starts at 90 ms and runs 50 ms,
  // Send answers the result at about 140 ms.
  for (;;) {
    if (finished()) break;
    if (!deadline || item->status == SentItem::Status::Running) {
      state->senderCv.wait(lock);
      continue;
    }
    // A timed-out wait may find the item Running or Done by then; the loop checks again instead of
    // giving up.
    if (state->senderCv.wait_until(lock, *deadline) == std::cv_status::timeout &&
        item->status == SentItem::Status::Pending) {
      std::erase(state->sent, item);
      SetLastError(ERROR_TIMEOUT);
      return std::nullopt;
    }
  }
  if (item->status == SentItem::Status::Failed) {
    SetLastError(item->error);
    return std::nullopt;
  }
  // Take the handler's exception out of the shared item, so that it ends its
  // life on this thread whichever thread drops the item last.
  if (std::exception_ptr error = std::move(item->exception)) {
    lock.unlock();
    std::rethrow_exception(error);
  }
  return item->result;
}

void MessageQueue::Wake() {
  std::lock_guard lock(fState->m);
  ++fState->wakes;
  fState->uiCv.notify_all();
}

// Registered handlers stay in place. Sends already Running still finish, while queued sends fail
// with ERROR_CANCELLED and queued posts are handed back to the caller.
std::vector<Message> MessageQueue::Shutdown() {
  std::lock_guard lock(fState->m);
  fState->shutdown = true;
  fState->FailSent([](const SentItem&) { return true; }, ERROR_CANCELLED);
  std::vector<Message> dropped(fState->posted.begin(), fState->posted.end());
  fState->posted.clear();
  fState->uiCv.notify_all();
  return dropped;
}

bool MessageQueue::IsShutDown() const {
  std::lock_guard lock(fState->m);
  return fState->shutdown;
}

// --- pumps ---------------------------------------------------------------------------

bool MessageQueue::HandleOneSent() {
  std::shared_ptr<SentItem> item;
  std::shared_ptr<const MessageHandler> handler;
  {
    std::lock_guard lock(fState->m);
    if (fState->sent.empty()) return false;
    item = fState->sent.front();
    fState->sent.pop_front();
    auto it = fState->targets.find(item->msg.target);
    // A target that is missing at pickup fails the item with ERROR_INVALID_HANDLE rather than
    // leaving the sender waiting.
    if (it == fState->targets.end()) {
      item->status = SentItem::Status::Failed;
      item->error = ERROR_INVALID_HANDLE;
      fState->senderCv.notify_all();
      return true;
    }
    handler = it->second;
    // From this point the sender stops watching its deadline.
    item->status = SentItem::Status::Running;
  }
  std::intptr_t result = 0;
  std::exception_ptr error;
  // The exception is caught here so that it is carried to the sender and rethrown there, instead
  // of unwinding the UI thread's pump.
  try {
    result = (*handler)(item->msg.message, item->msg.wParam, item->msg.lParam);
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(fState->m);
  item->result = result;
  item->exception = std::move(error);  // the sender alone holds it from now on
  item->status = SentItem::Status::Done;
  fState->senderCv.notify_all();
  return true;
}

// An exception from a posted handler leaves through the pump to its caller; the message has
// already been taken off the queue.
bool MessageQueue::HandleOnePosted() {
  Message msg;
  std::shared_ptr<const MessageHandler> handler;
  {
    std::lock_guard lock(fState->m);
    if (fState->posted.empty()) return false;
    msg = fState->posted.front();
    fState->posted.pop_front();
    auto it = fState->targets.find(msg.target);
    if (it == fState->targets.end()) return true;  // cannot happen: Unregister drops them
    handler = it->second;
  }
  (*handler)(msg.message, msg.wParam, msg.lParam);
  return true;
}

// postedNow limits posted handling to what was queued on entry, so a handler that posts again
// cannot keep this looping. Sent items are drained before each posted one without any limit. For
// example, three posts at entry, each of which posts one more, handle three and leave three.
std::size_t MessageQueue::ProcessMessages() {
  RequireUIThread("ProcessMessages");
  std::size_t handled = 0;
  std::size_t postedNow = 0;
  {
    std::lock_guard lock(fState->m);
    postedNow = fState->posted.size();
  }
  for (;;) {
    while (HandleOneSent()) ++handled;
    if (postedNow == 0 || !HandleOnePosted()) break;
    --postedNow;
    ++handled;
  }
  return handled;
}

std::size_t MessageQueue::ProcessSentMessages() {
  RequireUIThread("ProcessSentMessages");
  std::size_t handled = 0;
  while (HandleOneSent()) ++handled;
  return handled;
}

bool MessageQueue::PumpUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  RequireUIThread("PumpUntil");
  const auto deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (done()) return true;
    // Messages are handled one at a time so that done() is checked again after each one.
    if (HandleOneSent() || HandleOnePosted()) continue;
    if (Expired(deadline)) return done();
    std::unique_lock lock(fState->m);
    const auto wakes = fState->wakes;
    // The wait is cut to a poll slice because done() may turn true without anyone calling Wake.
    fState->uiCv.wait_until(lock, NextSlice(deadline), [&] {
      return !fState->sent.empty() || !fState->posted.empty() || fState->wakes != wakes;
    });
  }
}

bool MessageQueue::WaitMessage(std::uint32_t timeoutMs) {
  RequireUIThread("WaitMessage");
  std::unique_lock lock(fState->m);
  const auto wakes = fState->wakes;
  const auto ready = [&] {
    return !fState->sent.empty() || !fState->posted.empty() || fState->wakes != wakes ||
           fState->shutdown;
  };
  // Shutdown counts as ready as well. Nothing is handled here; true only says that something may
  // be waiting.
  if (timeoutMs == kInfinite) {
    fState->uiCv.wait(lock, ready);
    return true;
  }
  return fState->uiCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

// This may be called on any thread, but only the UI thread serves sent items while waiting; any
// other thread just checks done() at every slice or Wake.
bool MessageQueue::WaitPumpingSent(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  const bool ui = IsUIThread();
  const auto deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (ui && HandleOneSent()) continue;
    if (Expired(deadline)) return done();
    std::unique_lock lock(fState->m);
    const auto wakes = fState->wakes;
    fState->uiCv.wait_until(lock, NextSlice(deadline), [&] {
      return (ui && !fState->sent.empty()) || fState->wakes != wakes;
    });
  }
}

// Off the UI thread this blocks in Event::WaitAny. On it, events are tried by TryWait at each
// slice, lowest index first with only that one taken, while sends are served so that no sender is
// stuck.
int MessageQueue::WaitForEvents(std::span<Event* const> events, std::uint32_t timeoutMs) {
  if (!IsUIThread()) return Event::WaitAny(events, timeoutMs);
  if (events.empty() || std::find(events.begin(), events.end(), nullptr) != events.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  int hit = -1;
  WaitPumpingSent(
      [&] {
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (events[i]->TryWait()) {
            hit = static_cast<int>(i);
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  if (hit < 0) SetLastError(ERROR_TIMEOUT);
  return hit;
}

WaitResult MessageQueue::WaitForMutex(NamedMutex& mutex, std::uint32_t timeoutMs) {
  if (!IsUIThread()) return mutex.Wait(timeoutMs);
  const auto deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    // The slice is clamped to the time left: 3 ms left gives Wait(3), and a passed deadline gives
    // Wait(0).
    std::uint32_t slice = static_cast<std::uint32_t>(kPollSlice.count());
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      slice = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 0, slice));
    }
    const WaitResult r = mutex.Wait(slice);
    if (r != WaitResult::Timeout) return r;
    // Only sent messages are handled between slices; posted ones wait for the caller's own pump.
    ProcessSentMessages();
    // With timeoutMs 0 the mutex is tried once with Wait(0) and pending sends are served before
    // Timeout is answered.
    if (Expired(deadline)) return WaitResult::Timeout;
  }
}

}  // namespace tarvo::platform
