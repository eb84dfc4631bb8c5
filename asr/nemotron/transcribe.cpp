// Streaming transcription with resumable stream states.
//
// A chunk is committed (kept in the stored state) only once 650 ms of audio
// exist past its last frame; everything after that is encoded again on a
// throw-away copy each call, so the text of a growing utterance never
// depends on how the worker happened to slice it.

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>

#include "asr/nemotron/engine.h"
#include "asr/nemotron/inner.h"
#include "base/log.h"
#include "base/unicode.h"

namespace brindlemark {

namespace {

// Turns the audio of an utterance, passed from its start on each call, into text. The transcribe
// method picks a stored state that fits the audio, advances it over chunks that are final, then
// finishes on a copy. Each chunk goes through encode_chunk_at for features, encode_chunk for the
// encoder and its caches, and decode_step for the tokens of each encoded frame. The state carries
// caches, decoder output and tokens from one step to the next. Transcribing and resetting hold the
// engine's mutex throughout, since they change the shared list of streams.
constexpr size_t kMaxStreams = 4;
// Samples per feature frame. The lookahead below equates 10400 samples with 650 ms, or 16 samples
// per millisecond, so a frame step is 10 ms.
constexpr uint64_t kHop = 160;
constexpr uint64_t kLookahead = 10400;  // 650 ms beyond a chunk's last frame before it is committed
constexpr size_t kFingerprint = 400;
// Bounds the work per encoded frame: without it, a joiner that kept scoring a token above the
// blank would hold decode_step in its loop forever.
constexpr int kMaxSymbolsPerFrame = 10;
// Must equal the product of kDecoderShape, 2 * 1 * 640, because new_state sizes its buffers by
// this and decode_step wraps them with that shape.
constexpr size_t kDecoderState = 1280;
constexpr int64_t kDecoderShape[] = {2, 1, 640};
constexpr int64_t kDecoderOutShape[] = {1, 640, 1};

// Marks the engine poisoned when a call leaves by an exception while it
// holds the lock (the standard mutex has no such notion).
class PoisonGuard {
 public:
  PoisonGuard(std::mutex& mu, bool& poisoned) : lock_(mu), poisoned_(poisoned) {}
  ~PoisonGuard() {
    // Compares with the count taken at construction, so an exception already in flight by then
    // doesn't count. The destructor's body runs before lock_ is destroyed, so the flag is written
    // while the mutex is still held. Errors returned as a Result do not poison the engine.
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  bool poisoned() const { return poisoned_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool& poisoned_;
  int exceptions_ = std::uncaught_exceptions();
};

ModelError backend(const onnx::Error& e) { return ModelError::backend(e.message); }

uint64_t product(const std::array<uint64_t, 3>& d) { return d[0] * d[1] * d[2]; }

// Puts a batch size of 1 in front, which leaves the element count equal to product() of the same
// sizes.
std::array<int64_t, 4> cache_shape(const std::array<uint64_t, 3>& d) {
  return {1, int64_t(d[0]), int64_t(d[1]), int64_t(d[2])};
}

// Copies a float output out of the runtime's storage.
Result<std::vector<float>, ModelError> floats(const onnx::Value& v) {
  auto d = v.data<float>();
  if (!d) return Err(backend(d.error()));
  return std::vector<float>(d->begin(), d->end());
}

Result<int64_t, ModelError> first_int64(const onnx::Value& v, const char* name) {
  auto d = v.data<int64_t>();
  if (!d) return Err(backend(d.error()));
  if (d->empty()) return Err(ModelError::backend(fmt::format("the encoder's {} is empty", name)));
  return (*d)[0];
}

// The named inputs of one network run, wrapped over buffers the caller
// keeps alive until the run returns. The first wrapping failure is kept and
// reported by run().
class Feed {
 public:
  // Six is the encoder's input count, the largest of the three networks.
  explicit Feed(const std::shared_ptr<const onnx::Runtime>& rt) : rt_(rt) { values_.reserve(6); }
  template <class T>
  Feed& add(const char* name, std::span<T> data, std::span<const int64_t> shape) {
    // Once an input has failed, the later ones in the chain are ignored, so the first error is the
    // one that run() returns.
    if (error_) return *this;
    auto v = onnx::Value::tensor(rt_, data, shape);
    if (!v) {
      error_ = backend(v.error());
      return *this;
    }
    values_.push_back(std::move(*v));
    names_.push_back(name);
    return *this;
  }
  Result<std::vector<onnx::Value>, ModelError> run(onnx::Session& session, std::span<const char* const> outputs) {
    if (error_) return Err(*error_);
    std::vector<onnx::Session::Input> inputs;
    // Pointers into values_ are taken only here, after the last add, so growth of the vector can't
    // leave them dangling.
    for (size_t i = 0; i < values_.size(); ++i) inputs.push_back({names_[i], &values_[i]});
    auto outs = session.run(inputs, outputs);
    if (!outs) return Err(backend(outs.error()));
    return std::move(*outs);
  }

 private:
  // A reference, so a Feed must not outlive the pointer it was given. The uses below are
  // temporaries over runtime_.
  const std::shared_ptr<const onnx::Runtime>& rt_;
  std::vector<onnx::Value> values_;
  std::vector<const char*> names_;
  std::optional<ModelError> error_;
};

// Joins the tokens first and splits afterwards, because a word may span several tokens: " he",
// "llo", " world" become "hello world". Ids beyond the list are skipped, as are tokens in angle
// brackets such as "<unk>".
std::string text_of(const std::vector<uint32_t>& ids, const std::vector<std::string>& tokens) {
  std::string joined;
  for (uint32_t id : ids) {
    if (id >= tokens.size()) continue;
    const std::string& t = tokens[id];
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') continue;
    joined += t;
  }
  // Split at Unicode white space, keep the non-empty pieces, join with single spaces.
  std::string out;
  size_t pos = 0, word = std::string::npos;
  auto flush = [&](size_t end) {
    if (word == std::string::npos) return;
    if (!out.empty()) out += ' ';
    out.append(joined, word, end - word);
    word = std::string::npos;
  };
  while (pos < joined.size()) {
    // Kept because next_code_point moves pos past the character, while a word must end before the
    // white space.
    const size_t at = pos;
    const char32_t c = unicode::next_code_point(joined, pos);
    if (unicode::is_white_space(c))
      flush(at);
    else if (word == std::string::npos)
      word = at;
  }
  flush(joined.size());
  return out;
}

}  // namespace

// Starts with silent caches and the blank as the previous token. No decoder output is set, which
// makes the first decode_step run the decoder.
StreamState NemotronEngine::new_state(const Inner& inner, uint64_t offset_ms) const {
  StreamState s;
  s.cache_last_channel.assign(product(inner.cache_last_channel_dims), 0.0f);
  s.cache_last_time.assign(product(inner.cache_last_time_dims), 0.0f);
  s.decoder_state1.assign(kDecoderState, 0.0f);
  s.decoder_state2.assign(kDecoderState, 0.0f);
  s.offset_ms = offset_ms;
  s.last_token = inner.blank_id;
  return s;
}

// Waits for a running transcription to finish. It takes the plain lock, so it still answers once
// the engine is poisoned.
uint64_t NemotronEngine::encoder_runs() const {
  std::lock_guard lock(mu_);
  return inner_->encoder_runs;
}

void NemotronEngine::reset() {
  PoisonGuard guard(mu_, poisoned_);
  if (guard.poisoned()) return;
  inner_->streams.clear();
}

Result<std::vector<TranscriptLine>, ModelError> NemotronEngine::transcribe(std::span<const float> x,
                                                                           uint64_t offset_ms) {
  PoisonGuard guard(mu_, poisoned_);
  if (guard.poisoned()) return Err(ModelError::backend(std::string(kPoisonedLock)));
  Inner& in = *inner_;
  in.encode_ms = 0;
  in.decode_ms = 0;
  const uint64_t n = x.size();
  std::string text;

  if (n > 0) {
    // Resume the oldest stored state this audio still agrees with.
    std::optional<StreamState> found;
    for (auto it = in.streams.begin(); it != in.streams.end(); ++it) {
      const StreamState& s = *it;
      // A state that has consumed more samples than this call brings can't be resumed.
      if (s.offset_ms != offset_ms || s.position > n) continue;
      const size_t f = s.fingerprint.size();
      // Keeps the index s.position - f below from wrapping around.
      if (f > s.position) continue;
      bool same = true;
      for (size_t i = 0; i < f && same; ++i) same = x[s.position - f + i] == s.fingerprint[i];
      if (!same) continue;
      found = std::move(*it);
      // Erasing invalidates the iterator, so the loop must stop here. The state now lives only in
      // this call: if a later step fails, it is gone and the next call begins afresh.
      in.streams.erase(it);
      break;
    }
    StreamState state = found ? std::move(*found) : new_state(in, offset_ms);

    std::vector<float> y(n);
    constexpr float kEmphasis = 0.97f;
    // The first sample has no predecessor and is copied. Two samples of 1.0 become 1.0 and about
    // 0.03. The filter covers the whole audio because chunks are addressed from its start.
    y[0] = x[0];
    for (size_t i = 1; i < n; ++i) y[i] = x[i] - kEmphasis * x[i - 1];

    // The guard prevents unsigned wrap-around on audio shorter than the lookahead.
    const uint64_t limit = n > kLookahead ? n - kLookahead : 0;
    for (;;) {
      // The sample up to which the next chunk counts as consumed. With a window of 65 and a shift
      // of 56, the first chunk gives 65 * 160 + 40 = 10440 and is committed once n reaches 20840;
      // the second gives 19400 and needs 29800.
      const uint64_t v = (in.window_size + state.chunks * in.chunk_shift) * kHop + 40;
      if (v > limit) break;
      if (auto r = encode_chunk_at(in, state, y); !r) return Err(r.error());
      state.position = v;
      const uint64_t f = std::min<uint64_t>(v, kFingerprint);
      // Taken from the raw samples, not the filtered ones, as the search above compares against x.
      // The range is valid because v is at most n.
      state.fingerprint.assign(x.begin() + (v - f), x.begin() + v);
    }

    StreamState tail = state;
    const uint64_t total = n / kHop;
    for (;;) {
      const uint64_t k = tail.chunks;
      // Stops once the last encoded window reaches past the whole frames; k > 0 forces at least
      // one chunk. With window 65, shift 56 and 130 frames, the windows end at 65, 121 and 177, so
      // three chunks run. The loop ends because load refuses a shift of 0.
      if (k > 0 && (k - 1) * in.chunk_shift + in.window_size > total) break;
      if (auto r = encode_chunk_at(in, tail, y); !r) return Err(r.error());
    }

    // A state without a committed chunk has nothing worth resuming. Others go to the back, so a
    // resumed stream becomes the newest and the front is dropped first.
    if (state.chunks > 0) {
      in.streams.push_back(std::move(state));
      while (in.streams.size() > kMaxStreams) in.streams.pop_front();
    }
    text = text_of(tail.emitted_tokens, tokens_);
  }

  log::get("brindlemark::asr::nemotron")
      ->debug("nemotron text=\"{}\" encode_ms={} decode_ms={}", text, in.encode_ms, in.decode_ms);
  return engine_result(std::move(text), x.size(), offset_ms);
}

Result<void, ModelError> NemotronEngine::encode_chunk_at(Inner& in, StreamState& state,
                                                         std::span<const float> emphasised) {
  auto features = front_end_.log_mel(emphasised, state.chunks * in.chunk_shift, in.window_size, window_, mel_filters_);
  return encode_chunk(in, state, std::move(features));
}

// Runs one window through the encoder and decodes its valid frames. The caches are moved out of
// the state before the run, so after an error the state is unusable and must be dropped, as
// transcribe does by returning.
Result<void, ModelError> NemotronEngine::encode_chunk(Inner& in, StreamState& state, std::vector<float> features) {
  const auto started = std::chrono::steady_clock::now();
  // The features hold 128 values per frame.
  const int64_t frames = int64_t(features.size() / 128);
  const int64_t audio_shape[] = {1, 128, frames};
  const int64_t one[] = {1};
  std::vector<int64_t> length = {frames};
  std::vector<float> channel = std::move(state.cache_last_channel);
  std::vector<float> time = std::move(state.cache_last_time);
  std::vector<int64_t> channel_len = {state.channel_len};
  std::vector<int64_t> prompt = {int64_t(prompt_index_)};
  const auto channel_shape = cache_shape(in.cache_last_channel_dims);
  const auto time_shape = cache_shape(in.cache_last_time_dims);

  static constexpr const char* kOutputs[] = {"outputs", "encoded_lengths", "cache_last_channel_next",
                                             "cache_last_time_next", "cache_last_channel_next_len"};
  ++in.encoder_runs;
  auto outs = Feed(runtime_)
                  .add("audio_signal", std::span(features), audio_shape)
                  .add("length", std::span(length), one)
                  .add("cache_last_channel", std::span(channel), channel_shape)
                  .add("cache_last_time", std::span(time), time_shape)
                  .add("cache_last_channel_len", std::span(channel_len), one)
                  .add("prompt_index", std::span(prompt), one)
                  .run(in.encoder, kOutputs);
  if (!outs) return Err(outs.error());

  auto shape = (*outs)[0].shape();
  if (!shape) return Err(backend(shape.error()));
  // Also protects the division by this dimension further down.
  if (shape->dims.size() < 2 || shape->dims[1] <= 0)
    return Err(ModelError::backend("the encoder's outputs hold no encoded frames"));
  auto encoded = floats((*outs)[0]);
  if (!encoded) return Err(encoded.error());
  auto lengths = first_int64((*outs)[1], "encoded_lengths");
  if (!lengths) return Err(lengths.error());
  auto next_channel = floats((*outs)[2]);
  if (!next_channel) return Err(next_channel.error());
  auto next_time = floats((*outs)[3]);
  if (!next_time) return Err(next_time.error());
  auto next_len = first_int64((*outs)[4], "cache_last_channel_next_len");
  if (!next_len) return Err(next_len.error());

  // Written only after all five outputs have been read.
  state.cache_last_channel = std::move(*next_channel);
  state.cache_last_time = std::move(*next_time);
  state.channel_len = *next_len;
  in.encode_ms += elapsed_ms(started);

  const auto decoding = std::chrono::steady_clock::now();
  const size_t d = size_t(shape->dims[1]);
  const size_t t = encoded->size() / d;
  // A zero or negative length must be caught before the cast, which would turn a negative one into
  // a huge count. A length above t is cut to the frames present.
  const size_t valid = *lengths <= 0 ? 0 : std::min<size_t>(t, uint64_t(*lengths));
  for (size_t i = 0; i < valid; ++i) {
    std::vector<float> frame(d);
    // The output is laid out by feature, then by time, so one frame is gathered with a stride of
    // t. With d = 2 and t = 3, frame 1 takes elements 1 and 4.
    for (size_t j = 0; j < d; ++j) frame[j] = (*encoded)[j * t + i];
    if (auto r = decode_step(in, state, std::move(frame)); !r) return Err(r.error());
  }
  in.decode_ms += elapsed_ms(decoding);
  // Comes last because the next chunk's first frame is computed from this count.
  state.chunks += 1;
  return {};
}

// Greedy decoding of one encoded frame: the joiner scores it against the decoder's output, and the
// best token is emitted until the blank wins or the cap is reached. The decoder's output depends
// on the tokens so far, not on the frame, so it is kept in the state across frames and chunks.
Result<void, ModelError> NemotronEngine::decode_step(Inner& in, StreamState& state, std::vector<float> frame) {
  const int64_t frame_shape[] = {1, int64_t(frame.size()), 1};
  for (int symbol = 0; symbol < kMaxSymbolsPerFrame; ++symbol) {
    if (!state.decoder_out) {
      std::vector<int32_t> target = {int32_t(state.last_token)};
      std::vector<int32_t> target_length = {1};
      // Copied, not moved, so the stored states change only after the decoder run and all three
      // reads have succeeded.
      std::vector<float> s1 = state.decoder_state1;
      std::vector<float> s2 = state.decoder_state2;
      const int64_t target_shape[] = {1, 1};
      const int64_t one[] = {1};
      static constexpr const char* kOutputs[] = {"outputs", "states", "162"};
      auto outs = Feed(runtime_)
                      .add("targets", std::span(target), target_shape)
                      .add("target_length", std::span(target_length), one)
                      .add("states.1", std::span(s1), kDecoderShape)
                      .add("onnx::Slice_3", std::span(s2), kDecoderShape)
                      .run(in.decoder, kOutputs);
      if (!outs) return Err(outs.error());
      auto out = floats((*outs)[0]);
      if (!out) return Err(out.error());
      auto n1 = floats((*outs)[1]);
      if (!n1) return Err(n1.error());
      auto n2 = floats((*outs)[2]);
      if (!n2) return Err(n2.error());
      state.decoder_out = std::move(*out);
      state.decoder_state1 = std::move(*n1);
      state.decoder_state2 = std::move(*n2);
    }

    static constexpr const char* kOutputs[] = {"outputs"};
    auto outs = Feed(runtime_)
                    .add("encoder_outputs", std::span(frame), frame_shape)
                    .add("decoder_outputs", std::span(*state.decoder_out), kDecoderOutShape)
                    .run(in.joiner, kOutputs);
    if (!outs) return Err(outs.error());
    auto scores = (*outs)[0].data<float>();
    if (!scores) return Err(backend(scores.error()));

    // Strictly greater only: the first of equal maxima wins and NaN never does.
    float best = -std::numeric_limits<float>::infinity();
    uint32_t best_id = 0;
    for (size_t i = 0; i < scores->size(); ++i)
      if ((*scores)[i] > best) {
        best = (*scores)[i];
        best_id = uint32_t(i);
      }
    // The blank ends the frame and leaves decoder_out in place, so the next frame needs no new
    // decoder run.
    if (best_id == in.blank_id) return {};
    state.emitted_tokens.push_back(best_id);
    state.last_token = best_id;
    // Forces a decoder run with the new last_token before the next score, whether that is for this
    // frame or a later one.
    state.decoder_out.reset();
  }
  return {};
}

}  // namespace brindlemark
