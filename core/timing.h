// Opt-in timing lines on standard error.
//
// The engine writes its timing lines only while the environment variable
// KELAVANT_TIMING is set (any value, the empty text included). The variable is
// looked up at every timed step, so setting or clearing it takes effect at the
// next step. Durations are spelled with the largest of the units s, ms, µs and
// ns whose integer part is not zero, followed by every significant fraction
// digit: "1.5ms", "820µs", "0ns".
#ifndef KELAVANT_CORE_TIMING_H_
#define KELAVANT_CORE_TIMING_H_

#include <chrono>
#include <string>
#include <string_view>

namespace kelavant::timing {

using Clock = std::chrono::steady_clock;

// The duration format of the timing lines (part of the external format).
// A negative duration is written as 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// The time elapsed since `start`, in the duration format.
std::string since(Clock::time_point start);

// Whether KELAVANT_TIMING is set now.
bool enabled();

// Writes `text` followed by a line feed to standard error in one write, so
// lines of concurrent writers do not interleave. The caller passes the whole
// line, "[kelavant] " prefix included.
void line(std::string_view text);

}  // namespace kelavant::timing

#endif  // KELAVANT_CORE_TIMING_H_
