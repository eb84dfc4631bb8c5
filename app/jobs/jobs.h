// The bodies of the generation, prefill and model-loading jobs.
//
// Each runs on its own job thread with owned inputs. A body that fails in
// any way, even by an exception from inside a model, still sends its final
// message carrying the error text, so nothing in the App waits forever.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "app/config/config.h"
#include "app/jobs/job_runner.h"
#include "app/models/model_set.h"
#include "core/generation_request.h"
#include "inference/model.h"

namespace brindlemark {

// The error of a generation whose prompt no cut fits into the writing
// model's context.
inline constexpr std::string_view kNoFitText =
    "the transcript and notes can't be cut to fit the writing model's context";

// Streams the reply as GenerationToken messages, then one GenerationDone
// with the whole text or the error's display text.
// The request cut to what the writer's context holds with room for the
// reply, when the request can be cut (GenerationRequest::fit) and the writer
// has such a limit; otherwise unchanged.
GenerationRequest fit_to_writer(const Generator& writer, GenerationRequest request);
void generate_job(const JobReporter& reporter, std::shared_ptr<Generator> writer, JobKey key,
                  GenerationRequest request);

// Decodes the prompt ahead of a generation; a failure is only logged. Always
// clears `busy` at the end and sends nothing.
void prefill_job(std::shared_ptr<Generator> writer, GenerationRequest request, std::shared_ptr<std::atomic<bool>> busy);

// Loads the models and sends them whole as ModelsLoaded tagged with `load`.
// Should loading itself throw, the placeholders are sent with the error as
// their one problem.
void load_models_job(const JobReporter& reporter, Config config, bool demo, ModelLoaders loaders, uint64_t load);

}  // namespace brindlemark
