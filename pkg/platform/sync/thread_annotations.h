// Annotations that let Clang check at compile time that shared state is
// touched only with its lock held (-Wthread-safety). Under other compilers
// they expand to nothing.
//
// A member says which mutex guards it, and a function says which mutexes it
// needs held or must not hold:
//
//   class Budget {
//    public:
//     void Take(size_t n) EXCLUDES(mu_) {
//       sync::MutexLock lock(mu_);
//       takeLocked(n);
//     }
//
//    private:
//     void takeLocked(size_t n) REQUIRES(mu_) { used_ += n; }
//
//     sync::Mutex mu_;
//     size_t used_ GUARDED_BY(mu_) = 0;
//   };
//
// Reading or writing used_ without mu_ held, or calling takeLocked without
// it, is then a warning (an error in the builds with -Werror). The analysis
// follows one function at a time: a lambda is a function of its own, so a
// lambda that runs with the lock held (a condition variable's predicate)
// says so with REQUIRES. Locks taken and released through the standard
// library's wrappers (std::lock_guard of a std::mutex) are invisible to it:
// guarded state uses sync::Mutex and sync::MutexLock (mutex.h).
//
// Where the analysis cannot follow a correct pattern (a set of mutexes
// locked in an order computed at run time), NO_THREAD_SAFETY_ANALYSIS turns
// it off for one function; its comment says why the function is safe.
#pragma once

#if defined(__clang__)
#define DISKMON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DISKMON_THREAD_ANNOTATION(x)
#endif

// A type that is a lock: sync::Mutex.
#define CAPABILITY(x) DISKMON_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction:
// sync::MutexLock.
#define SCOPED_CAPABILITY DISKMON_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with x held.
#define GUARDED_BY(x) DISKMON_THREAD_ANNOTATION(guarded_by(x))
// What the member (a pointer) points to is read and written only with x held.
#define PT_GUARDED_BY(x) DISKMON_THREAD_ANNOTATION(pt_guarded_by(x))

// The mutexes are taken in this order: the annotated one before (or after)
// the listed ones.
#define ACQUIRED_BEFORE(...) DISKMON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DISKMON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the mutexes, exclusively (or shared).
#define REQUIRES(...) DISKMON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DISKMON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the mutexes: the function takes them itself.
#define EXCLUDES(...) DISKMON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the mutexes (no argument: the object itself) and
// returns with them held.
#define ACQUIRE(...) DISKMON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DISKMON_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases the mutexes (no argument: the object itself).
#define RELEASE(...) DISKMON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DISKMON_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the mutexes when it returns the given value.
#define TRY_ACQUIRE(...) DISKMON_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// From here on the analysis takes x as held (checked, if at all, at run time).
#define ASSERT_CAPABILITY(x) DISKMON_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the mutex x.
#define RETURN_CAPABILITY(x) DISKMON_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off inside one function; its callers are still checked
// against its other annotations.
#define NO_THREAD_SAFETY_ANALYSIS DISKMON_THREAD_ANNOTATION(no_thread_safety_analysis)
