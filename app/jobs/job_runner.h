// Starting job threads and reporting from them.
//
// A job is one unnamed, detached thread with a 2 MiB stack that owns copies
// of its inputs and clones of the shared handles it needs. It reports with
// JobReporter::report: send on the job channel (a send after the App is gone
// is dropped without a word), then ask the window for a repaint so the
// result shows without waiting for input.
//
//   JobReporter reporter{job_tx, repaint};
//   start_job(spawner, [reporter, key] { reporter.report(JobMsg{...}); });
#pragma once

#include <functional>
#include <string>

#include "app/jobs/job_msg.h"
#include "base/result.h"

namespace brindlemark {

using JobBody = std::function<void()>;
// Starts a body on its own thread; tests swap it to run bodies when they choose.
using JobSpawner = std::function<Result<void, std::string>(JobBody)>;

// Real threads: unnamed, 2 MiB stack, detached.
JobSpawner thread_spawner();

// Starts the body; when no thread can be made the program stops with
// "failed to spawn thread" and the system's error.
void start_job(const JobSpawner& spawner, JobBody body);

struct JobReporter {
  Sender<JobMsg> tx;
  std::function<void()> repaint;  // safe from any thread

  void report(JobMsg msg) const;
};

// The text of whatever a job body threw, for its final message.
std::string current_exception_text();

}  // namespace brindlemark
