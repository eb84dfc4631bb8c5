#include "app/jobs/jobs.h"

#include <cstdint>

#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/unicode.h"

namespace brindlemark {

GenerationRequest fit_to_writer(const Generator& writer, GenerationRequest request) {
  if (!request.fit) return request;
  const std::optional<size_t> context = writer.context_tokens();
  if (!context) return request;
  // The reply's tokens come out of the same context; a context smaller than
  // the reply keeps half of itself for the prompt.
  const size_t limit = *context > request.max_tokens ? *context - request.max_tokens : *context / 2;
  const PromptTokenCounter count = [&writer](const GenerationRequest& r) {
    return writer.prompt_tokens(r).value_or(SIZE_MAX);
  };
  // The builder decides: a prompt that fits comes back as it is. How much
  // and how the reply is written stay as the caller set them.
  auto fit = std::move(request.fit);
  GenerationRequest fitted = fit(limit, count);
  fitted.max_tokens = request.max_tokens;
  fitted.temperature = request.temperature;
  return fitted;
}

void generate_job(const JobReporter& reporter, std::shared_ptr<Generator> writer, JobKey key,
                  GenerationRequest request) {
  Result<std::string, std::string> done = Err(std::string());
  // The user waits for an answer; summaries and titles are written on the side.
  if (key.kind != GenerationKind::Answer) cpu::enter_background();
  try {
    const bool fitted = bool(request.fit);
    request = fit_to_writer(*writer, std::move(request));
    if (fitted && request.messages.empty()) {
      done = Err(std::string(kNoFitText));
    } else {
      // Every model's text enters the program here, streamed and whole alike.
      auto reply = writer->generate(request, [&](std::string_view piece) {
        reporter.report(JobMsg{JobMsg::GenerationToken{key, unicode::without_controls(std::string(piece))}});
      });
      if (reply)
        done = unicode::without_controls(std::move(*reply));
      else
        done = Err("the writing model stopped with an error. Details: " + reply.error().text);
    }
  } catch (...) {
    done = Err(current_exception_text());
  }
  writer.reset();
  reporter.report(JobMsg{JobMsg::GenerationDone{key, std::move(done)}});
}

void prefill_job(std::shared_ptr<Generator> writer, GenerationRequest request,
                 std::shared_ptr<std::atomic<bool>> busy) {
  cpu::enter_background();
  try {
    const bool fitted = bool(request.fit);
    request = fit_to_writer(*writer, std::move(request));
    if (fitted && request.messages.empty()) {
      busy->store(false);
      return;
    }
    auto n = writer->prefill(request);
    if (!n) log::get("jobs")->debug("prefill failed: {}", n.error().display());
  } catch (...) {
    log::get("jobs")->debug("prefill failed: {}", current_exception_text());
  }
  busy->store(false);
}

void load_models_job(const JobReporter& reporter, Config config, bool demo, ModelLoaders loaders, uint64_t load) {
  ModelSet set;
  try {
    set = load_models(config, demo, loaders);
  } catch (...) {
    set = placeholder_models();
    set.search_name = "simple word matching";
    set.problems.push_back("The models couldn't be loaded: " + current_exception_text());
  }
  reporter.report(JobMsg{JobMsg::ModelsLoaded{std::move(set), load}});
}

}  // namespace brindlemark
