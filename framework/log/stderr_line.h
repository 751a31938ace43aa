// Start-up failures of the framework go to standard error as one line that
// begins with the local date and time, "YYYY/MM/DD hh:mm:ss ", like every
// other line the service writes there.
#pragma once

#include <string_view>

namespace corvex::framework::log {

// One write(2), so the line is never split or held in a buffer.
void WriteStderrLine(std::string_view text);

}  // namespace corvex::framework::log
