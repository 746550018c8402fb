#pragma once
// The lines the tool prints for each picture: plain text or one JSON object a line.
#include <string>

#include "cli/enhance_job.h"

namespace cli {

// "INPUT -> OUTPUT: WxH, N iterations, T ms"
std::string SuccessLine(const Job& job, const JobResult& result);
// {"input":…,"output":…,"width":…,"height":…,"iterations":…,"ms":…} or
// {"input":…,"output":…,"error":…}
std::string JsonLine(const Job& job, const JobResult& result);
// A JSON string literal, quotes included. A byte that is not part of valid UTF-8 (file names may
// hold any bytes) becomes \udcXX, the lone surrogate Python's surrogateescape decodes back to
// that byte, so every name is reported without loss.
std::string JsonString(const std::string& text);

}  // namespace cli
