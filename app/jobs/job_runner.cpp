/*
 * Runs job bodies on detached threads and carries their messages back to the window.
 */
#include "app/jobs/job_runner.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/thread.h"

namespace brindlemark {

JobSpawner thread_spawner() {
  return [](JobBody body) { return spawn_detached("", std::move(body)); };
}

void start_job(const JobSpawner& spawner, JobBody body) {
  auto started = spawner(std::move(body));
  if (!started) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
    std::fflush(stderr);
    // Other threads may still run: end at once, without running destructors.
    std::_Exit(EXIT_FAILURE);
  }
}

void JobReporter::report(JobMsg msg) const {
  (void)tx.send(std::move(msg));
  // Comes after the send, so the frame it asks for can find the message.
  if (repaint) repaint();
}

std::string current_exception_text() {
  try {
    // Rethrows the exception being handled, so call this only inside a catch block; elsewhere the
    // program terminates.
    throw;
  } catch (const std::exception& e) {
    return std::string("the job stopped unexpectedly: ") + e.what();
  } catch (...) {
    return "the job stopped unexpectedly";
  }
}

}  // namespace brindlemark
