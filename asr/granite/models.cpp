/*
 * Loads the three networks from one weight store and runs the audio half: feature rows in, plain
 * floats out. Both public encode functions go through run_encoder, which adds its nodes to one
 * graph and then hands it to the executor. The inputs get their values in the callback passed to
 * that run, not while the graph is built.
 */
#include <spdlog/fmt/fmt.h>

#include "asr/granite/network.h"
#include "asr/granite/try.h"

namespace brindlemark {

namespace {

using granite_detail::take;
constexpr size_t kGraphNodes = 16384;

// Encoder, and the projector after it when `project` is set.
Result<std::vector<float>, std::string> run_encoder(GraniteModels& m, std::span<const float> features, int64_t rows,
                                                    bool project) {
  const GraniteEncoder& e = m.encoder;
  const int64_t width = e.input_linear.in, C = e.context;
  // Testing for rows below 1 first keeps a negative count from wrapping in the cast to size_t;
  // past this check the values fill x exactly.
  if (rows < 1 || features.size() != size_t(rows * width))
    return Err(fmt::format("{} feature values are not {} rows of {}", features.size(), rows, width));
  tensor::Graph g(kGraphNodes);
  ggml_context* c = g.ctx();
  // Rounds up so that a partly filled last block counts: 450 rows with C = 200 give 3 blocks, the
  // last holding 50 real frames.
  const int64_t nb = (rows + C - 1) / C;
  ggml_tensor* x = g.input({width, rows});
  ggml_tensor* distances = g.input_i32(C * C);
  ggml_tensor* bias = g.input({C, C, 1, nb});
  auto enc = granite_encoder_forward(c, e, x, distances, bias);
  if (!enc) return Err(enc.error());
  ggml_tensor* out = *enc;
  if (project) {
    auto proj = qformer_forward(c, m.projector, out);
    if (!proj) return Err(proj.error());
    out = *proj;
  }
  g.output(out);
  auto ok = m.exec.run(g, [&] {
    tensor::set_f32(x, features);
    ggml_backend_tensor_set(distances, e.distances.data(), 0, e.distances.size() * sizeof(int32_t));
    // Built from the real row count, so the unfilled positions of the last block are masked out.
    tensor::set_f32(bias, encoder_block_bias(uint64_t(C), uint64_t(rows)));
  });
  if (!ok) return Err(std::move(ok).error());
  return tensor::get_f32(out);
}

}  // namespace

Result<GraniteModels, std::string> load_granite_models(const GraniteConfig& c, tensor::WeightStore store,
                                                       unsigned threads) {
  GraniteModels m;
  GRANITE_TRY(take(load_granite_encoder(c.encoder_config, store.at("encoder")), m.encoder));
  GRANITE_TRY(take(load_qformer(c, store.at("projector")), m.projector));
  GRANITE_TRY(take(load_granite_language_model(c.text_config, store.at("language_model")), m.language_model));
  // Comes after the three loaders have taken their tensors; the resulting arena travels with the
  // records that point to them.
  GRANITE_TRY(take(store.finish(), m.arena));
  m.exec = tensor::Executor(threads);
  return m;
}

Result<std::vector<float>, std::string> granite_encoder_output(GraniteModels& m, std::span<const float> features,
                                                               int64_t rows) {
  return run_encoder(m, features, rows, false);
}

Result<std::vector<float>, std::string> granite_encode(GraniteModels& m, std::span<const float> features,
                                                       int64_t rows) {
  return run_encoder(m, features, rows, true);
}

}  // namespace brindlemark
