#include "app/jobs/jobs.h"

#include "base/log.h"
#include "base/platform/cpu_budget.h"

namespace brindlemark {

void generate_job(const JobReporter& reporter, std::shared_ptr<Generator> writer, JobKey key,
                  GenerationRequest request) {
  Result<std::string, std::string> done = Err(std::string());
  // The user waits for an answer; summaries and titles are written on the side.
  if (key.kind != GenerationKind::Answer) cpu::enter_background();
  try {
    auto reply = writer->generate(request, [&](std::string_view piece) {
      reporter.report(JobMsg{JobMsg::GenerationToken{key, std::string(piece)}});
    });
    if (reply)
      done = std::move(*reply);
    else
      done = Err(reply.error().display());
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
