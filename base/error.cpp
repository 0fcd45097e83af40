/*
 * Turns exceptions into report text, with stack traces when libbacktrace is built in and empty
 * ones otherwise. A GlwError normally captures its trace while it is constructed and keeps it.
 * error_report prints that stored trace, or takes a fresh one at the point of the call when the
 * exception carries none.
 */
#include "base/error.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <sstream>
#include <typeinfo>

#ifdef GLW_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace {

std::string demangle(const char* name) {
    if (!name) return "??";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    // A name the demangler rejects comes back unchanged, which is normal for plain C functions
    // such as main.
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

#ifdef GLW_HAVE_LIBBACKTRACE
backtrace_state* trace_state() {
    // One state per process, as libbacktrace requires; threaded because any thread may throw.
    static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return state;
}

struct TraceSink {
    std::ostringstream out;
    int frames = 0;
};

int on_frame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
    auto* sink = static_cast<TraceSink*>(data);
    if (!function && !filename) {
        sink->out << "  at 0x" << std::hex << pc << std::dec << "\n";
    } else {
        sink->out << "  at " << demangle(function) << " (" << (filename ? filename : "??") << ":" << lineno
                  << ")\n";
    }
    // A nonzero return stops the walk, so a trace holds at most 64 entries.
    return ++sink->frames >= 64 ? 1 : 0;
}

void on_error(void*, const char*, int) {}
#endif

} // namespace

std::string capture_stack_trace(int skip) {
#ifdef GLW_HAVE_LIBBACKTRACE
    TraceSink sink;
    // The extra 1 leaves out this function's own frame; callers pass 1 to leave themselves out
    // too.
    if (auto* state = trace_state()) backtrace_full(state, skip + 1, on_frame, on_error, &sink);
    return sink.out.str();
#else
    (void)skip;
    return {};
#endif
}

GlwError::GlwError(const std::string& message)
    : std::runtime_error(message)
    , _trace(capture_stack_trace(1)) {}

// The trace stays empty, so error_report shows where it was called instead.
GlwError::GlwError(const std::string& message, NoTrace)
    : std::runtime_error(message) {}

std::string exception_type_name(const std::exception& e) {
    return demangle(typeid(e).name());
}

std::string error_report(const std::exception& e) {
    std::ostringstream out;
    out << exception_type_name(e) << ": " << e.what() << "\n";
    if (auto* own = dynamic_cast<const GlwError*>(&e); own && !own->trace().empty()) {
        out << "Stack trace (most recent call first):\n" << own->trace();
    } else {
        out << "Stack trace (where the failure was caught):\n" << capture_stack_trace(1);
    }
    return out.str();
}
