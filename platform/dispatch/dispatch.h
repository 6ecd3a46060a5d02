// Linux stand-in for the part of libdispatch that Halvex uses: the C names,
// signatures and constants of the real library (function-pointer forms only),
// so the same code builds against <dispatch/dispatch.h> on macOS.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#error "this dispatch stand-in is C++ only"
#endif

// Object types form a hierarchy, as in libdispatch's C++ declarations, so every
// queue or source converts implicitly to dispatch_object_t.
struct dispatch_object_s {
protected:
  // These members are protected, so a bare dispatch_object_s cannot be made or deleted through a
  // dispatch_object_t; the deleted copies also make every derived handle type uncopyable.
  dispatch_object_s() = default;
  ~dispatch_object_s() = default;
  dispatch_object_s(const dispatch_object_s&) = delete;
  dispatch_object_s& operator=(const dispatch_object_s&) = delete;
};
// The handle types stay empty because a handle really points at a halvex_dispatch::Object and is
// cast back with obj() or toQueue(). They exist only for type checking, so a field added here
// would not exist in the real object.
struct dispatch_queue_s : dispatch_object_s {};
struct dispatch_queue_attr_s : dispatch_object_s {};
struct dispatch_source_s : dispatch_object_s {};
struct dispatch_semaphore_s : dispatch_object_s {};

typedef dispatch_object_s* dispatch_object_t;
typedef dispatch_queue_s* dispatch_queue_t;
typedef dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef dispatch_source_s* dispatch_source_t;
typedef dispatch_semaphore_s* dispatch_semaphore_t;
// A source type is known by its address, so it can be passed and compared here without the
// struct's definition.
typedef const struct dispatch_source_type_s* dispatch_source_type_t;

typedef void (*dispatch_function_t)(void*);
// Absolute time in monotonic nanoseconds, except for the two special values DISPATCH_TIME_NOW and
// DISPATCH_TIME_FOREVER.
typedef uint64_t dispatch_time_t;

#define DISPATCH_QUEUE_SERIAL NULL
#define DISPATCH_CURRENT_QUEUE_LABEL NULL
#define DISPATCH_APPLY_AUTO ((dispatch_queue_t)0)

#define DISPATCH_TIME_NOW (0ull)
// As the largest 64-bit value it sorts after every real deadline, so comparisons need no extra
// case for it.
#define DISPATCH_TIME_FOREVER (~0ull)

// Multiply to get nanoseconds: 1500 * NSEC_PER_MSEC is 1500000000, one and a half seconds.
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull
#define USEC_PER_SEC 1000000ull

typedef unsigned int qos_class_t;
#define QOS_CLASS_USER_INTERACTIVE ((qos_class_t)0x21)
#define QOS_CLASS_USER_INITIATED ((qos_class_t)0x19)
#define QOS_CLASS_DEFAULT ((qos_class_t)0x15)
#define QOS_CLASS_UTILITY ((qos_class_t)0x11)
#define QOS_CLASS_BACKGROUND ((qos_class_t)0x09)
#define QOS_CLASS_UNSPECIFIED ((qos_class_t)0x00)

// Priorities and QoS classes share the identifier argument of dispatch_get_global_queue. Their
// values are distinct except for 0, which is both the default priority and QOS_CLASS_UNSPECIFIED.
#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

extern "C" {

extern const struct dispatch_source_type_s _dispatch_source_type_timer;
extern const struct dispatch_source_type_s _dispatch_source_type_read;
extern const struct dispatch_source_type_s _dispatch_source_type_write;
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)
#define DISPATCH_SOURCE_TYPE_READ (&_dispatch_source_type_read)
#define DISPATCH_SOURCE_TYPE_WRITE (&_dispatch_source_type_write)

// Objects
void dispatch_retain(dispatch_object_t object);
// When callers drop their last reference to a source, it is cancelled even if the system still
// holds references of its own.
void dispatch_release(dispatch_object_t object);
void* dispatch_get_context(dispatch_object_t object);
void dispatch_set_context(dispatch_object_t object, void* context);
void dispatch_suspend(dispatch_object_t object);
// Suspensions are counted, and a source is created with a count of one, so it delivers nothing
// until its first resume.
void dispatch_resume(dispatch_object_t object);

// Queues
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
const char* dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);
void dispatch_apply_f(size_t iterations, dispatch_queue_t queue, void* context,
                      void (*work)(void*, size_t));

// Time
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Sources
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue);
// The start is absolute, while the interval is in nanoseconds. An interval of 0 or
// DISPATCH_TIME_FOREVER makes the timer fire once.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start,
                               uint64_t interval, uint64_t leeway);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_cancel(dispatch_source_t source);
intptr_t dispatch_source_testcancel(dispatch_source_t source);
uintptr_t dispatch_source_get_handle(dispatch_source_t source);
// Meant to be read inside the event handler: elapsed ticks for a timer, readable bytes (at least
// 1) for a read source, and 1 for a write source.
uintptr_t dispatch_source_get_data(dispatch_source_t source);

// Semaphores
dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
// Returns zero when the semaphore was obtained and nonzero when the timeout passed first.
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);

}  // extern "C"
