#pragma once
// Number formatting shared by every log line and report.

#include <string>

namespace scm::rt {

// The shortest decimal form that reads back as the same double, always with a fractional
// part: 0.0, 48000.0, 0.25, -3.5; "inf", "-inf" and "nan" as they are; exponent forms as
// std::to_chars writes them.
std::string formatDouble(double value);

// The same text written at `first` (room for 32 characters is always enough); returns its end.
// For lines built without allocating.
char* formatDouble(char* first, double value);

}  // namespace scm::rt
