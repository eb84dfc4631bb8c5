// Routes the log callbacks of llama.cpp and ggml into our own sink and
// filter (targets brindlemark::llama and brindlemark::ggml).
#pragma once

namespace brindlemark {
void route_library_logs();
}
