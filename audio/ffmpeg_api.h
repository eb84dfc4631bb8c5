// FFmpeg's decoding functions, opened on first use. FFmpeg's libraries pull
// in well over a hundred others (every codec it was built with); linking
// them into the program made each start map and relocate all of them,
// although only file transcription ever decodes.
//
//   const FfmpegApi* av = ffmpeg_api();   // nullptr: see ffmpeg_load_error()
//   av->av_frame_alloc();
#pragma once

#include <string>

#include "base/shared_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace brindlemark {

#define BM_FFMPEG_FUNCTIONS(X)                                                                                      \
  X(av_frame_alloc)                                                                                                 \
  X(av_frame_free)                                                                                                  \
  X(av_frame_unref)                                                                                                 \
  X(av_free) X(av_freep) X(av_malloc) X(av_get_bytes_per_sample) X(av_get_packed_sample_fmt)                        \
      X(av_sample_fmt_is_planar) X(av_log_format_line) X(av_log_set_callback) X(av_packet_alloc) X(av_packet_free)  \
          X(av_packet_unref) X(av_read_frame) X(av_rescale_q) X(av_strerror) X(av_probe_input_buffer2)              \
              X(avcodec_find_decoder) X(avcodec_alloc_context3) X(avcodec_free_context)                             \
                  X(avcodec_parameters_to_context) X(avcodec_open2) X(avcodec_receive_frame) X(avcodec_send_packet) \
                      X(avformat_alloc_context) X(avformat_close_input) X(avformat_find_stream_info)                \
                          X(avformat_open_input) X(avio_alloc_context) X(avio_context_free) X(avio_feof)        \
                              X(avcodec_descriptor_get)

struct FfmpegApi {
  BM_FFMPEG_FUNCTIONS(BM_FUNCTION_MEMBER)
};

// The functions, loaded once (thread-safe); nullptr when the libraries or
// one of the functions could not be found.
const FfmpegApi* ffmpeg_api();

// Why ffmpeg_api() returned nullptr, in words for the user.
const std::string& ffmpeg_load_error();

// The resampler alone (libswresample and libavutil): live capture needs it
// without the containers and codecs.
#define BM_SWR_FUNCTIONS(X) X(swr_alloc_set_opts2) X(swr_init) X(swr_free) X(swr_convert) X(swr_get_out_samples)

struct SwrApi {
  BM_SWR_FUNCTIONS(BM_FUNCTION_MEMBER)
};

const SwrApi* swr_api();
const std::string& swr_load_error();

}  // namespace brindlemark
