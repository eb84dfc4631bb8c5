// Language models on llama.cpp: the writing model and the search model.
//
// Model loading calls these on its job thread; a model that loads replaces
// the placeholder in the App's model set.
//
//   auto writer = LlamaGenerator::load(path, config.n_ctx, config.gpu_layers);
//   auto search = LlamaEmbedder::load(path, config.embed_dim, config.gpu_layers);
#pragma once

#include "inference/llama/embedder.h"
#include "inference/llama/generator.h"
