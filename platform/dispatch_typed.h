// Typed calls over libdispatch's function variants (dispatch_*_f): product
// code hands in a callable, or a handler that takes its context typed, and
// never casts a void*. The C calls stay underneath, so this builds against
// the system's libdispatch on macOS as against our stand-in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace qz_dispatch_detail {

template <class F>
using Stored = std::decay_t<F>;

// The address of a callable the call does not keep, as a context.
template <class F>
void* contextOf(F& f) {
  return const_cast<void*>(static_cast<const void*>(std::addressof(f)));
}

}  // namespace qz_dispatch_detail

// f() on queue, later; f is moved to the heap and destroyed after it ran,
// on the queue.
template <class F>
void qzAsync(dispatch_queue_t queue, F&& f) {
  using Fn = qz_dispatch_detail::Stored<F>;
  dispatch_async_f(queue, new Fn(std::forward<F>(f)), [](void* context) {
    std::unique_ptr<Fn> fn(static_cast<Fn*>(context));
    (*fn)();
  });
}

// f() on queue once when has come; as qzAsync otherwise.
template <class F>
void qzAfter(dispatch_time_t when, dispatch_queue_t queue, F&& f) {
  using Fn = qz_dispatch_detail::Stored<F>;
  dispatch_after_f(when, queue, new Fn(std::forward<F>(f)), [](void* context) {
    std::unique_ptr<Fn> fn(static_cast<Fn*>(context));
    (*fn)();
  });
}

// f() on queue; returns once it has run. f stays the caller's.
template <class F>
void qzSync(dispatch_queue_t queue, F&& f) {
  using Fn = std::remove_reference_t<F>;
  dispatch_sync_f(queue, qz_dispatch_detail::contextOf(f), [](void* context) { (*static_cast<Fn*>(context))(); });
}

// f(i) for every i below n, side by side on queue's threads (DISPATCH_APPLY_AUTO
// for the system's choice); returns once all have run.
template <class F>
void qzApply(size_t n, dispatch_queue_t queue, F&& f) {
  using Fn = std::remove_reference_t<F>;
  dispatch_apply_f(n, queue, qz_dispatch_detail::contextOf(f),
                   [](void* context, size_t i) { (*static_cast<Fn*>(context))(i); });
}

// A source's handlers share its context. Each handler is a function taking
// T* or a member function of T; the context is the caller's to keep alive
// until the cancel handler has run.
template <auto Event, class T>
void qzSetEventHandler(dispatch_source_t source, T* context) {
  dispatch_set_context(source, context);
  dispatch_source_set_event_handler_f(source, [](void* c) { std::invoke(Event, static_cast<T*>(c)); });
}

template <auto Event, auto Cancel, class T>
void qzSetHandlers(dispatch_source_t source, T* context) {
  qzSetEventHandler<Event>(source, context);
  dispatch_source_set_cancel_handler_f(source, [](void* c) { std::invoke(Cancel, static_cast<T*>(c)); });
}
