// PulseAudio's client functions, opened when the first connection to the
// sound server is made: the client library and the ones it needs (sound
// file codecs among them) were a quarter of what every start mapped.
//
//   const PulseApi* pulse = pulse_api();   // nullptr: see pulse_load_error()
//   pulse->pa_mainloop_new();
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "base/shared_library.h"

namespace brindlemark {

#define BM_PULSE_FUNCTIONS(X)                                                                                       \
  X(pa_context_connect)                                                                                             \
  X(pa_context_disconnect)                                                                                          \
  X(pa_context_errno) X(pa_context_get_server_info) X(pa_context_set_subscribe_callback) X(pa_context_subscribe) X(pa_context_get_sink_info_by_name)                             \
      X(pa_context_get_sink_info_list) X(pa_context_get_source_info_by_name) X(pa_context_get_source_info_list)     \
          X(pa_context_get_state) X(pa_context_new) X(pa_context_set_state_callback) X(pa_context_unref)            \
              X(pa_mainloop_free) X(pa_mainloop_get_api) X(pa_mainloop_iterate) X(pa_mainloop_new)                  \
                  X(pa_mainloop_set_poll_func) X(pa_mainloop_wakeup) X(pa_operation_cancel) X(pa_operation_unref)   \
                      X(pa_sample_spec_valid) X(pa_stream_connect_record) X(pa_stream_disconnect) X(pa_stream_drop) \
                          X(pa_stream_get_context) X(pa_stream_get_state) X(pa_stream_new) X(pa_stream_peek)        \
                              X(pa_stream_set_overflow_callback) X(pa_stream_set_read_callback) X(pa_stream_set_moved_callback) X(pa_stream_get_device_name)                     \
                                  X(pa_stream_set_state_callback) X(pa_stream_unref) X(pa_strerror)                 \
                                      X(pa_usec_to_bytes)

struct PulseApi {
  BM_PULSE_FUNCTIONS(BM_FUNCTION_MEMBER)
};

// The functions, loaded once (thread-safe); nullptr when the library or one
// of the functions could not be found.
const PulseApi* pulse_api();

// Why pulse_api() returned nullptr, in words for the user.
const std::string& pulse_load_error();

}  // namespace brindlemark
