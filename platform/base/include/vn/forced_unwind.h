// Functions that catch a thread's cancellation (abi::__forced_unwind&) to pass it on.
#ifndef VN_FORCED_UNWIND_H
#define VN_FORCED_UNWIND_H

// The undefined-behaviour sanitizer of gcc and clang reports that catch as a reference bound to
// null: the unwinder's cancellation carries no C++ object. Such a function leaves out that one
// check, nothing else.
#define VN_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

#endif
