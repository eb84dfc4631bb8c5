// The audio module: live capture of the microphone and of what the computer
// plays, level meters, recording files, and the kept-audio WAV writer. All
// of it hands on 16 kHz mono float samples, the form the speech engines take.
//
//   auto meters = std::make_shared<LevelMeters>();
//   auto capture = capture::start_capture({.mic_device = cfg.mic, .meters = meters});
//   if (!capture) return fail(capture.error().text);       // e.g. "no audio to record: ..."
//   while (auto chunk = capture->chunks.recv()) engine.feed(chunk->speaker, chunk->samples);
//
//   auto file = decode::open_audio_file("call.m4a");       // recordings the same way
//   auto wav = create_wav_writer(folder / "me.wav");       // and back to disk
//
// Headers by concern: capture.h (start, devices, notices, stream handlers),
// capture_types.h (the records and channels), host.h and pulse_host.h (the
// sound system seam and PulseAudio behind it), mixer.h (several playback
// devices into one signal), level_meters.h, decode.h, resample.h,
// sample_format.h, wav_writer.h.
#pragma once

#include "audio/audio_sources.h"
#include "audio/capture.h"
#include "audio/capture_types.h"
#include "audio/decode.h"
#include "audio/host.h"
#include "audio/level_meters.h"
#include "audio/mixer.h"
#include "audio/pulse_host.h"
#include "audio/resample.h"
#include "audio/sample_format.h"
#include "audio/wav_writer.h"
